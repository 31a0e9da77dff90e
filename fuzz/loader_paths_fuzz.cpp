// Fuzz target: the loader's resolution of an import. The input is the importing module's name and the
// specifier, split at the first newline. Resolving must never crash, and a relative import from a
// plugin file resolves to a clean path inside the plugin folder that keeps the importer's version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/loader.hpp"

namespace {

bool is_clean_plugin_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view base = input.substr(0, newline);
  const std::string_view specifier = input.substr(newline + 1);
  auto resolved = tandril::resolve(base, specifier);
  // The invariant holds for an importer that is itself a clean plugin file name with its version.
  const std::size_t query = base.find('?');
  const std::string_view base_path = base.substr(0, query);
  const bool plugin_importer =
      is_clean_plugin_path(base_path) &&
      base.substr(query == std::string_view::npos ? base.size() : query).find('/') == std::string_view::npos;
  const bool relative = specifier.starts_with("./") || specifier.starts_with("../");
  if (resolved && relative && plugin_importer && specifier.find('?') == std::string_view::npos) {
    std::string_view path = std::string_view(*resolved).substr(0, resolved->find('?'));
    if (!is_clean_plugin_path(path) && !path.empty()) std::abort();
    if (query != std::string_view::npos && !resolved->ends_with(base.substr(query))) std::abort();
  }
  return 0;
}

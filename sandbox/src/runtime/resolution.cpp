// Module resolution: the name an import's specifier gives a module, from the name of the module that
// imports it (runtime/loader.hpp). It stands apart from the loader so that the build's bytecode tool
// resolves the built-in modules' imports exactly as a context will, without the rest of the loader.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "builtins/builtins.hpp"
#include "runtime/loader.hpp"

namespace tandril {
namespace {

constexpr std::string_view kPluginFolder = "the plugin folder";
constexpr std::string_view kBuiltinModules = "the built-in modules";

constexpr std::string_view kBarrel =
    "the `effect` barrel is not built in, it would load every module: import the modules you use, as "
    "`effect/Effect`, `effect/Schema`, `effect/Stream`";
constexpr std::string_view kPublicBuiltins =
    R"("tandril", "tandril/effect", "tandril/services", "zod" and "effect/<Module>")";

using Result = std::expected<std::string, std::string>;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_relative(std::string_view specifier) { return specifier.starts_with("./") || specifier.starts_with("../"); }

bool is_public_builtin(std::string_view name) {
  const BuiltinModule* entry = find_builtin_module(name);
  return entry != nullptr && entry->is_public;
}

// The name of the built-in module a relative import names from inside the table: the joined path,
// or that path without its extension, as the bundles write their imports either way.
Result builtin_name(std::string_view base, std::string_view specifier) {
  auto joined = join_path(base, specifier, kBuiltinModules);
  if (!joined) return joined;
  if (find_builtin_module(*joined) != nullptr) return joined;
  if (auto dot = joined->rfind('.'); dot != std::string::npos) {
    std::string shorter = joined->substr(0, dot);
    if (find_builtin_module(shorter) != nullptr) return shorter;
  }
  return refuse("the built-in module " + std::string(base) + " has no `" + std::string(specifier) + "`");
}

}  // namespace

Result join_path(std::string_view base, std::string_view specifier, std::string_view root_label) {
  std::optional<std::string_view> query;
  std::string_view base_path = base;
  if (auto mark = base.find('?'); mark != std::string_view::npos) {
    base_path = base.substr(0, mark);
    query = base.substr(mark + 1);
  }
  // The path is built in place, one segment after another: every import of every module comes through here.
  // The importing file's own name, the base's last piece, is not a segment.
  std::string joined;
  std::size_t segments = 0;
  if (auto last = base_path.rfind('/'); last != std::string_view::npos) {
    joined.assign(base_path.substr(0, last));
    segments = static_cast<std::size_t>(std::count(joined.begin(), joined.end(), '/')) + 1;
  }
  joined.reserve(joined.size() + specifier.size() + (query ? query->size() + 1 : 0));
  for (std::size_t start = 0; start <= specifier.size();) {
    std::size_t slash = specifier.find('/', start);
    if (slash == std::string_view::npos) slash = specifier.size();
    std::string_view piece = specifier.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (segments == 0) return refuse("`" + std::string(specifier) + "` leaves " + std::string(root_label));
      const auto cut = joined.rfind('/');
      joined.resize(--segments == 0 || cut == std::string::npos ? 0 : cut);
    } else {
      if (segments++ > 0) joined += '/';
      joined += piece;
    }
  }
  if (query) {
    joined += '?';
    joined += *query;
  }
  return joined;
}

Result resolve(std::string_view base, std::string_view specifier) {
  if (is_relative(specifier)) {
    if (find_builtin_module(base) == nullptr) return join_path(base, specifier, kPluginFolder);
    return builtin_name(base, specifier);
  }
  if (specifier == "tandril") return std::string(specifier);
  if (is_public_builtin(specifier)) return std::string(specifier);
  if (specifier == "effect") return refuse(kBarrel);
  return refuse("`" + std::string(specifier) +
                "` is neither a file of the plugin nor a built-in module: a plugin imports the built-ins " +
                std::string(kPublicBuiltins) + ", and its own files by a path that starts with ./ or ../");
}

}  // namespace tandril

// Fuzz target: TypeScript type erasure on arbitrary text. It must never crash or overflow the stack,
// and an erased text keeps every byte at its offset: each byte is the source's own, or a blank (or a
// ";", "(" or ")" put in where removing a type would change how the rest parses) over a byte that was
// no line break, so lines, columns and byte offsets in errors still point into the source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/loader.hpp"

namespace {

bool keeps_offsets(std::string_view source, std::string_view erased) {
  if (erased.size() != source.size()) return false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (erased[i] == source[i]) continue;
    const bool put_in = erased[i] == ' ' || erased[i] == ';' || erased[i] == '(' || erased[i] == ')';
    if (!put_in || source[i] == '\n' || source[i] == '\r') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto erased = tandril::erase_types("fuzz.ts", text);
  if (erased && !keeps_offsets(text, *erased)) std::abort();
  return 0;
}

// Fuzz target: TypeScript type erasure on arbitrary text. It must never crash or overflow the stack,
// and an erased text keeps its lines, so that line numbers in errors still point into the source. (A
// type written with characters of more than one byte is blanked one space per character, so byte
// offsets after it do move.)
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "runtime/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto erased = tandril::erase_types("fuzz.ts", text);
  if (erased && std::count(erased->begin(), erased->end(), '\n') != std::count(text.begin(), text.end(), '\n')) {
    std::abort();
  }
  return 0;
}

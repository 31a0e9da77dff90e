// Fuzz target: the exact JSON check that every text from JavaScript passes before it goes into a
// frame (`__send`). The whole-text checks must agree with each other and never crash, and the compact
// form of a valid text is valid too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json.hpp"

namespace json = tandril::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::is_valid(text);
  if (valid != !json::grammar_fault(text).has_value()) std::abort();
  std::string padded = text;
  padded.reserve(text.size() + json::kReaderPadding);
  if (json::is_valid_in_place(padded) != valid) std::abort();
  if (valid && !json::is_valid(json::compact(text))) std::abort();
  return 0;
}

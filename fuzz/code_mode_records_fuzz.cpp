// Fuzz target: code mode's records. Reading any frame from the kernel, and any record of a program's
// end, must never crash; a result's value is JSON, and the done frame written for a record is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "frame.hpp"
#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto frame = tandril::parse_to_code_mode(text)) {
    if (auto* result = std::get_if<tandril::ToCodeMode::Result>(&frame->frame)) {
      if (!tandril::json::is_valid(result->value)) std::abort();
    }
  }
  if (auto done = tandril::parse_done(text)) {
    if (!tandril::json::is_valid(tandril::done_frame(std::move(*done)))) std::abort();
  }
  return 0;
}

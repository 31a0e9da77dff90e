// libFuzzer target: classifying any payload must never crash, hang or read out of bounds, and a
// message's exact text must itself be one JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "frame.hpp"
#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tandril::Payload payload(reinterpret_cast<const char*>(data), size);
  auto result = tandril::parse_to_helper(payload);
  if (auto* message = std::get_if<tandril::MessageFrame>(&result)) {
    if (!tandril::json::is_valid(message->text)) std::abort();
  }
  return 0;
}

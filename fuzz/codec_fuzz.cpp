// Fuzz target: the UTF-8 and base64 decoders behind the text natives. Decoding any bytes must never
// crash; lenient decoding gives well-formed UTF-8, strict decoding gives the input or nothing, and
// base64 of any bytes decodes back to them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "codec.hpp"

namespace codec = tandril::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string lenient = codec::decode_utf8_lenient(bytes);
  auto relaxed =
      codec::decode_utf8_strict(std::span(reinterpret_cast<const std::uint8_t*>(lenient.data()), lenient.size()));
  if (!relaxed || *relaxed != lenient) std::abort();
  if (auto strict = codec::decode_utf8_strict(bytes); strict && (*strict != text || lenient != text)) std::abort();

  auto round_trip = codec::decode_base64(codec::encode_base64(bytes));
  if (!round_trip || !std::equal(round_trip->begin(), round_trip->end(), bytes.begin(), bytes.end())) std::abort();
  if (auto decoded = codec::decode_base64(text)) {
    auto again = codec::decode_base64(codec::encode_base64(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  return 0;
}

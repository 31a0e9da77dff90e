// The byte codecs behind the text natives: UTF-8 decoding, strict or with replacement, and base64
// with the standard alphabet (RFC 4648).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandril::codec {

// Where the run of ASCII bytes that starts at `from` ends.
std::size_t ascii_run_end(std::span<const std::uint8_t> bytes, std::size_t from);

// Decodes UTF-8 into UTF-8 that is well formed. Lenient: every maximal ill-formed subsequence
// becomes one U+FFFD, as the Encoding Standard's decoder does. Strict: nothing on the first
// ill-formed byte. A byte order mark is kept.
std::string decode_utf8_lenient(std::span<const std::uint8_t> bytes);
std::optional<std::string> decode_utf8_strict(std::span<const std::uint8_t> bytes);
// The same decoding into UTF-16 code units, lenient or strict (`fatal`).
std::optional<std::u16string> decode_utf8_to_utf16(std::span<const std::uint8_t> bytes, bool fatal);

// Appends one code point as UTF-8; a surrogate becomes the three bytes the engine uses for it.
void append_code_point(std::string& out, std::uint32_t code_point);

// Padded with "=" to a multiple of four characters, no line breaks.
std::string encode_base64(std::span<const std::uint8_t> bytes);
// Padding is optional and may be incomplete; every other character must be of the alphabet, and the
// unused low bits of the last symbol must be zero. The error describes the fault.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

}  // namespace tandril::codec

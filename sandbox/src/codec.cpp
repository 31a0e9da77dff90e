#include "codec.hpp"

#include <array>
#include <cstring>

namespace tandril::codec {

namespace {

// Where the decoder writes: UTF-8 into a string, or UTF-16 code units into a buffer sized for the
// worst case (one unit per byte).
struct Utf8Out {
  std::string& text;
  void ascii(const std::uint8_t* run, std::size_t size) { text.append(reinterpret_cast<const char*>(run), size); }
  void replacement() { text += "\xEF\xBF\xBD"; }
  void code_point(std::uint32_t cp) {
    if (cp < 0x800) {
      const char bytes[] = {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
      text.append(bytes, 2);
    } else if (cp < 0x10000) {
      const char bytes[] = {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                            static_cast<char>(0x80 | (cp & 0x3F))};
      text.append(bytes, 3);
    } else {
      const char bytes[] = {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
                            static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      text.append(bytes, 4);
    }
  }
};

struct Utf16Out {
  char16_t* at;
  void ascii(const std::uint8_t* run, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) at[i] = run[i];
    at += size;
  }
  void replacement() { *at++ = 0xFFFD; }
  void code_point(std::uint32_t cp) {
    if (cp < 0x10000) {
      *at++ = static_cast<char16_t>(cp);
    } else {
      *at++ = static_cast<char16_t>(0xD7C0 + (cp >> 10));
      *at++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    }
  }
};

// The Encoding Standard's UTF-8 decoder. A byte that breaks a sequence ends it with one
// replacement and is then looked at again as the start of the next one; so "\xC3\x28" gives
// U+FFFD then "(", and "\xF0\x9F\x98" at the end gives a single U+FFFD.
// Returns false at the first fault when `fatal`.
template <class Out>
bool decode(std::span<const std::uint8_t> bytes, bool fatal, Out& out) {
  std::uint32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t byte = bytes[i];
    if (needed == 0) {
      // Runs of ASCII are the common case.
      if (byte < 0x80) {
        const std::size_t run = ascii_run_end(bytes, i);
        out.ascii(bytes.data() + i, run - i);
        i = run;
        continue;
      }
      if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
        code_point = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = byte & 0x07;
      } else {
        if (fatal) return false;
        out.replacement();
      }
      ++i;
      continue;
    }
    if (byte < lower || byte > upper) {
      if (fatal) return false;
      out.replacement();
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;  // the same byte again, as a start
    }
    lower = 0x80;
    upper = 0xBF;
    code_point = code_point << 6 | (byte & 0x3F);
    ++i;
    if (++seen == needed) {
      out.code_point(code_point);
      code_point = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) {
    if (fatal) return false;
    out.replacement();
  }
  return true;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& value : values) value = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kValues = make_values();

std::string describe_symbol(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
}

/** The first fault of a text that is not base64, in the order a reader meets them; empty when there is none. */
std::string first_base64_fault(std::string_view text) {
  // The symbols end at the first "="; everything after it must be padding.
  std::size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  for (std::size_t i = 0; i < symbols; ++i) {
    if (kValues[static_cast<unsigned char>(text[i])] < 0)
      return "the symbol " + describe_symbol(text[i]) + " at offset " + std::to_string(i) + " is not of the alphabet";
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=')
      return "the symbol " + describe_symbol(text[i]) + " at offset " + std::to_string(i) + " follows the padding";
  }
  const std::size_t tail = symbols % 4;
  if (tail == 1) return "a last group of one symbol cannot hold a byte";
  const std::size_t padding = text.size() - symbols;
  if (padding > 0 && (tail == 0 || tail + padding > 4)) return "the padding is longer than the last group needs";
  std::uint32_t group = 0;
  for (std::size_t k = 0; k < tail; ++k)
    group |= std::uint32_t(kValues[static_cast<unsigned char>(text[symbols - tail + k])]) << (18 - 6 * k);
  if ((tail == 2 ? group & 0xFFFF : tail == 3 ? group & 0xFF : 0) != 0)
    return "the last symbol " + describe_symbol(text[symbols - 1]) + " at offset " + std::to_string(symbols - 1) +
           " has bits that no byte uses";
  return {};
}

}  // namespace

void append_code_point(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else {
    Utf8Out{out}.code_point(code_point);
  }
}

std::size_t ascii_run_end(std::span<const std::uint8_t> bytes, std::size_t i) {
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < bytes.size() && bytes[i] < 0x80) ++i;
  return i;
}

std::string decode_utf8_lenient(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  Utf8Out out{text};
  decode(bytes, false, out);
  return text;
}

std::optional<std::string> decode_utf8_strict(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  Utf8Out out{text};
  if (!decode(bytes, true, out)) return std::nullopt;
  return text;
}

std::optional<std::u16string> decode_utf8_to_utf16(std::span<const std::uint8_t> bytes, bool fatal) {
  std::u16string text(bytes.size(), u'\0');
  Utf16Out out{text.data()};
  if (!decode(bytes, fatal, out)) return std::nullopt;
  text.resize(static_cast<std::size_t>(out.at - text.data()));
  return text;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // Written by index into a buffer of the final size: a chunk of a stream is tens of kilobytes.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* to = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, to += 4) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    to[0] = kAlphabet[group >> 18];
    to[1] = kAlphabet[group >> 12 & 0x3F];
    to[2] = kAlphabet[group >> 6 & 0x3F];
    to[3] = kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    to[0] = kAlphabet[group >> 18];
    to[1] = kAlphabet[group >> 12 & 0x3F];
    if (rest == 2) to[2] = kAlphabet[group >> 6 & 0x3F];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  // One pass decodes and checks the alphabet together (a symbol outside it looks up -1, which leaves `seen`
  // negative); a text with any fault is read again by `first_base64_fault`, which names the first one.
  std::size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  const std::size_t tail = symbols % 4;
  const std::size_t padding = text.size() - symbols;
  bool fault = tail == 1 || (padding > 0 && (tail == 0 || tail + padding > 4));
  for (std::size_t i = symbols; i < text.size() && !fault; ++i) fault = text[i] != '=';
  if (fault) return std::unexpected(first_base64_fault(text));

  std::vector<std::uint8_t> out(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  std::uint8_t* to = out.data();
  std::int32_t seen = 0;
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4, to += 3) {
    const std::int32_t a = kValues[static_cast<unsigned char>(text[i])];
    const std::int32_t b = kValues[static_cast<unsigned char>(text[i + 1])];
    const std::int32_t c = kValues[static_cast<unsigned char>(text[i + 2])];
    const std::int32_t d = kValues[static_cast<unsigned char>(text[i + 3])];
    seen |= a | b | c | d;
    const std::uint32_t group =
        std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    to[0] = static_cast<std::uint8_t>(group >> 16);
    to[1] = static_cast<std::uint8_t>(group >> 8);
    to[2] = static_cast<std::uint8_t>(group);
  }
  if (tail > 0) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < tail; ++k) {
      const std::int32_t value = kValues[static_cast<unsigned char>(text[i + k])];
      seen |= value;
      group |= std::uint32_t(value) << (18 - 6 * k);
    }
    if (seen >= 0 && (tail == 2 ? group & 0xFFFF : group & 0xFF) != 0) seen = -1;
    to[0] = static_cast<std::uint8_t>(group >> 16);
    if (tail == 3) to[1] = static_cast<std::uint8_t>(group >> 8);
  }
  if (seen < 0) return std::unexpected(first_base64_fault(text));
  return out;
}

}  // namespace tandril::codec

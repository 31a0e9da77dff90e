#include "json.hpp"

#include <simdjson.h>

namespace tandril::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

namespace {
// One reader per thread: it keeps the capacity of the largest text it has read.
simdjson::dom::parser& reader() {
  thread_local simdjson::dom::parser parser;
  return parser;
}
}  // namespace

bool is_valid(std::string_view text) {
  auto& parser = reader();
  simdjson::padded_string padded(text);
  simdjson::dom::element ignored;
  return parser.parse(padded).get(ignored) == simdjson::SUCCESS;
}

bool is_valid_in_place(const std::string& text) {
  static_assert(kReaderPadding >= simdjson::SIMDJSON_PADDING);
  auto& parser = reader();
  simdjson::dom::element ignored;
  // simdjson copies only when the capacity behind the text is short of its padding.
  return parser.parse(text).get(ignored) == simdjson::SUCCESS;
}

std::string compact(std::string_view valid_text) {
  simdjson::padded_string padded(valid_text);
  std::string out(valid_text.size() + simdjson::SIMDJSON_PADDING, '\0');
  std::size_t length = 0;
  // Minifying fails only on text that is not JSON, which the caller has ruled out; the text as
  // given is still the same value then.
  if (simdjson::minify(padded.data(), padded.size(), out.data(), length) != simdjson::SUCCESS)
    return std::string(valid_text);
  out.resize(length);
  return out;
}

}  // namespace tandril::json

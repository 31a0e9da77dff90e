#include "json.hpp"

#include <simdjson.h>

#include <cstring>
#include <vector>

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

std::optional<std::string> grammar_fault(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return "the text is not UTF-8";
  const std::size_t size = text.size();
  std::size_t at = 0;
  std::vector<char> open;  // '{' or '[' for each container entered
  auto at_char = [&](std::size_t i) -> char { return i < size ? text[i] : '\0'; };
  auto skip_space = [&] {
    while (at < size && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  };
  auto fault = [&](std::string_view what) { return std::string(what) + " at byte " + std::to_string(at); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };

  auto scan_string = [&]() -> bool {
    ++at;  // the opening quote
    while (at < size) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        const char escaped = at_char(at + 1);
        if (escaped == 'u') {
          for (std::size_t i = 2; i < 6; ++i) {
            if (!is_hex(at_char(at + i))) return false;
          }
          at += 6;
          continue;
        }
        if (std::strchr("\"\\/bfnrt", escaped) == nullptr || escaped == '\0') return false;
        at += 2;
        continue;
      }
      ++at;
    }
    return false;
  };
  auto scan_number = [&]() -> bool {
    if (at_char(at) == '-') ++at;
    if (at_char(at) == '0') {
      ++at;
    } else if (is_digit(at_char(at))) {
      while (is_digit(at_char(at))) ++at;
    } else {
      return false;
    }
    if (at_char(at) == '.') {
      ++at;
      if (!is_digit(at_char(at))) return false;
      while (is_digit(at_char(at))) ++at;
    }
    if (at_char(at) == 'e' || at_char(at) == 'E') {
      ++at;
      if (at_char(at) == '+' || at_char(at) == '-') ++at;
      if (!is_digit(at_char(at))) return false;
      while (is_digit(at_char(at))) ++at;
    }
    return true;
  };
  auto scan_word = [&](std::string_view word) -> bool {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  };
  // After '{' or ',' inside an object: a key and its colon.
  auto scan_key = [&]() -> bool {
    skip_space();
    if (at_char(at) != '"' || !scan_string()) return false;
    skip_space();
    if (at_char(at) != ':') return false;
    ++at;
    return true;
  };

  for (;;) {
    // A value.
    skip_space();
    bool scalar_ok = true;
    switch (at_char(at)) {
      case '{':
        ++at;
        skip_space();
        if (at_char(at) == '}') {
          ++at;
          break;
        }
        open.push_back('{');
        if (!scan_key()) return fault("a malformed key");
        continue;
      case '[':
        ++at;
        skip_space();
        if (at_char(at) == ']') {
          ++at;
          break;
        }
        open.push_back('[');
        continue;
      case '"': scalar_ok = scan_string(); break;
      case 't': scalar_ok = scan_word("true"); break;
      case 'f': scalar_ok = scan_word("false"); break;
      case 'n': scalar_ok = scan_word("null"); break;
      default: scalar_ok = scan_number(); break;
    }
    if (!scalar_ok) return fault(at >= size ? "the text ends inside a value" : "a malformed value");
    // What follows a value: closers, then a comma or the end.
    for (;;) {
      skip_space();
      if (open.empty()) {
        if (at != size) return fault("text after the value");
        return std::nullopt;
      }
      const char closer = open.back() == '{' ? '}' : ']';
      if (at_char(at) == closer) {
        ++at;
        open.pop_back();
        continue;
      }
      if (at_char(at) != ',') return fault(at >= size ? "the text ends inside a container" : "a missing comma");
      ++at;
      if (open.back() == '{' && !scan_key()) return fault("a malformed key");
      break;
    }
  }
}

simdjson::simdjson_result<std::string_view> raw_text(simdjson::ondemand::value value) {
  namespace od = simdjson::ondemand;
  od::json_type type;
  if (auto code = value.type().get(type)) return code;
  std::string_view text;
  if (type == od::json_type::object) {
    od::object object;
    if (auto code = value.get_object().get(object)) return code;
    if (auto code = object.raw_json().get(text)) return code;
  } else if (type == od::json_type::array) {
    od::array array;
    if (auto code = value.get_array().get(array)) return code;
    if (auto code = array.raw_json().get(text)) return code;
  } else {
    text = value.raw_json_token();
  }
  // Every text runs up to the next structural character, whitespace included.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

namespace {
// One reader per thread: it keeps the capacity of the largest text it has read.
simdjson::dom::parser& reader() {
  thread_local simdjson::dom::parser parser;
  return parser;
}
}  // namespace

simdjson::error_code settle_refusal(simdjson::error_code code, std::string_view text) {
  if (code != simdjson::NUMBER_ERROR && code != simdjson::STRING_ERROR) return code;
  return grammar_fault(text) ? code : simdjson::SUCCESS;
}

bool is_valid(std::string_view text) {
  auto& parser = reader();
  simdjson::padded_string padded(text);
  simdjson::dom::element ignored;
  return settle_refusal(parser.parse(padded).get(ignored), text) == simdjson::SUCCESS;
}

bool is_valid_in_place(const std::string& text) {
  static_assert(kReaderPadding >= simdjson::SIMDJSON_PADDING);
  auto& parser = reader();
  simdjson::dom::element ignored;
  // simdjson copies only when the capacity behind the text is short of its padding.
  return settle_refusal(parser.parse(text).get(ignored), text) == simdjson::SUCCESS;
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

#include "json.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <bit>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec.hpp"

namespace tandril::json {

// Appends `text` as a quoted JSON string, copying runs of bytes that need no escape in one append
// each and escaping only quotes, backslashes, control bytes below 0x20 and encoded surrogates.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, 0x7F and every byte of a multi-byte character included, stay in the
    // current run.
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0xED) continue;
    if (c == 0xED) {
      // ED A0..BF xx is a surrogate's three bytes; ED 80..9F xx is an ordinary character.
      if (i + 2 >= text.size() || static_cast<unsigned char>(text[i + 1]) < 0xA0) continue;
      out.append(text.data() + run_start, i - run_start);
      const unsigned unit = 0xD000 | (static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6 |
                            (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[unit >> shift & 0xF]);
      i += 2;
      // The loop's own increment then steps past the third byte, so the next run starts right
      // after the surrogate.
      run_start = i + 1;
      continue;
    }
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
  // The bytes after the last escape, or the whole text when nothing needed escaping.
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

namespace {
// Returns -1 for anything that is not a hexadecimal digit, in either case.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Parallel tables: the escape letter at index i means the byte at the same index of
// kSimpleMeanings.
constexpr std::string_view kSimpleEscapes = "\"\\/bfnrt";
constexpr std::string_view kSimpleMeanings = "\"\\/\b\f\n\r\t";
}  // namespace

// Only the four whitespace bytes JSON allows are skipped.
void Tokens::skip_space() {
  while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
    ++at_;
}

// Records the message with the offset where reading stopped, then moves to the end with nothing
// left open, so every later call to next() returns a fault token.
bool Tokens::fail(std::string_view what) {
  fault_ = Fault{std::string(what), at_};
  expect_ = Expect::done;
  at_ = text_.size();
  open_.clear();
  failed_ = true;
  return false;
}

// Each call skips whitespace and reads the one token that the state in expect_ allows; a fault or
// the end repeats on every later call.
Tokens::Token Tokens::next() {
  skip_space();
  switch (expect_) {
    case Expect::value:
    case Expect::first_value: return value();
    case Expect::key:
    case Expect::first_key: return key(expect_ == Expect::first_key);
    case Expect::colon:
      if (at_ >= text_.size() || text_[at_] != ':') return failed("expected ':' after a member name");
      expect_ = Expect::value;
      ++at_;
      return take(Kind::colon, at_ - 1);
    case Expect::after_value: return after_value();
    case Expect::done: break;
  }
  return {failed_ ? Kind::fault : Kind::end, {}};
}

Tokens::Token Tokens::value() {
  if (at_ >= text_.size()) return failed("the text ends where a value should be");
  const std::size_t start = at_;
  const char c = text_[at_];
  // A closing bracket is taken only where the first element could be, so "[]" is accepted but
  // "[1,]" falls through to the literal test and fails.
  if (c == ']' && expect_ == Expect::first_value) {
    ++at_;
    open_.pop_back();
    expect_ = Expect::after_value;
    return take(Kind::close_array, start);
  }
  if (c == '{' || c == '[') {
    ++at_;
    const Kind kind = c == '{' ? Kind::open_object : Kind::open_array;
    open_.push_back(kind);
    expect_ = c == '{' ? Expect::first_key : Expect::first_value;
    return take(kind, start);
  }
  if (c == '"') {
    if (!string()) return {Kind::fault, {}};
  } else if (c == '-' || is_digit(c)) {
    if (!number()) return {Kind::fault, {}};
  } else {
    // Only the first letter chooses the literal to compare; any other byte is tested against
    // "null" and fails as "expected a value".
    const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    if (text_.size() - at_ < word.size() || !std::equal(word.begin(), word.end(), text_.begin() + at_))
      return failed("expected a value");
    at_ += word.size();
  }
  expect_ = Expect::after_value;
  return take(Kind::value, start);
}

Tokens::Token Tokens::key(bool first) {
  const std::size_t start = at_;
  // As with arrays, a closing brace is taken only before the first member, so a trailing comma in
  // an object is refused.
  if (first && at_ < text_.size() && text_[at_] == '}') {
    ++at_;
    open_.pop_back();
    expect_ = Expect::after_value;
    return take(Kind::close_object, start);
  }
  if (at_ >= text_.size() || text_[at_] != '"') return failed("expected a member name in quotes");
  if (!string()) return {Kind::fault, {}};
  expect_ = Expect::colon;
  return take(Kind::key, start);
}

Tokens::Token Tokens::after_value() {
  const std::size_t start = at_;
  if (open_.empty()) {
    // Once the outermost value is closed only whitespace may follow, which next() has already
    // skipped.
    if (at_ < text_.size()) return failed("unexpected text after the value");
    expect_ = Expect::done;
    return {Kind::end, {}};
  }
  const bool in_array = open_.back() == Kind::open_array;
  if (at_ >= text_.size()) return failed("the text ends inside a container");
  if (text_[at_] == ',') {
    ++at_;
    expect_ = in_array ? Expect::value : Expect::key;
    return take(Kind::comma, start);
  }
  // A close pops the container and leaves expect_ at after_value, so the enclosing container
  // decides what comes next.
  if (text_[at_] != (in_array ? ']' : '}')) return failed(in_array ? "expected ',' or ']'" : "expected ',' or '}'");
  ++at_;
  open_.pop_back();
  return take(in_array ? Kind::close_array : Kind::close_object, start);
}

namespace {

// Where the run of ordinary string bytes from `at` ends: at a quote, a backslash, a control character
// or the end. Most of a JSON text's bytes are inside strings, so sixteen are tested at a time.
std::size_t plain_run_end(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
  // The control test takes the unsigned maximum, so bytes from 0x80 up count as plain, as the
  // scalar loop treats them.
  const __m128i quotes = _mm_set1_epi8('"'), backslashes = _mm_set1_epi8('\\'), controls = _mm_set1_epi8(0x1F);
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    // A byte is a control character when the unsigned maximum with 0x1F leaves 0x1F.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quotes), _mm_cmpeq_epi8(bytes, backslashes)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(bytes, controls), controls));
    // Bit n of the mask is set for byte n, so the lowest set bit gives the first stop within the
    // sixteen.
    if (const int mask = _mm_movemask_epi8(stops))
      return at + static_cast<std::size_t>(std::countr_zero(unsigned(mask)));
  }
#endif
  // Finishes the last fewer than sixteen bytes, or the whole run where SSE2 is not built in.
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++at;
  }
  return at;
}

}  // namespace

bool Tokens::string() {
  ++at_;  // the opening quote
  for (;;) {
    at_ = plain_run_end(text_, at_);
    if (at_ >= text_.size()) return fail("a string is not closed");
    const auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') {
      ++at_;
      return true;
    }
    if (c < 0x20) return fail("a control character inside a string must be escaped");
    // A backslash as the last byte leaves no escape letter to read.
    if (at_ + 1 >= text_.size()) return fail("a string is not closed");
    const char escape = text_[at_ + 1];
    if (is_simple_escape(escape)) {
      at_ += 2;
    } else if (escape == 'u') {
      for (std::size_t i = at_ + 2; i < at_ + 6; ++i) {
        if (i >= text_.size() || hex_digit(text_[i]) < 0) return fail("a \\u escape needs four hexadecimal digits");
      }
      at_ += 6;
    } else {
      return fail("an unknown escape in a string");
    }
  }
}

// Checks the number's form: an optional minus, then a lone zero or a run of digits, then an
// optional fraction and exponent, each needing at least one digit.
bool Tokens::number() {
  auto digits = [&] {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return at_ - start;
  };
  if (text_[at_] == '-') ++at_;
  // After a leading zero no more integer digits are read, so in "01" the '1' is left for
  // after_value, which refuses it.
  if (at_ < text_.size() && text_[at_] == '0') {
    ++at_;
  } else if (digits() == 0) {
    return fail("a number needs a digit");
  }
  if (at_ < text_.size() && text_[at_] == '.') {
    ++at_;
    if (digits() == 0) return fail("a number needs a digit after its point");
  }
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (digits() == 0) return fail("a number needs a digit in its exponent");
  }
  return true;
}

bool string_token_is(std::string_view raw, std::string_view plain) {
  // An escape only makes the token longer than what it reads as.
  if (raw.size() < plain.size() + 2) return false;
  std::size_t matched = 0;
  // Starts after the opening quote and stops before the closing one.
  for (std::size_t at = 1; at + 1 < raw.size();) {
    unsigned code = static_cast<unsigned char>(raw[at]);
    if (code != '\\') {
      ++at;
    } else if (raw[at + 1] == 'u') {
      code = 0;
      for (std::size_t i = at + 2; i < at + 6 && i < raw.size(); ++i) code = code * 16 + hex_digit(raw[i]);
      at += 6;
    } else {
      code = static_cast<unsigned char>(kSimpleMeanings[kSimpleEscapes.find(raw[at + 1])]);
      at += 2;
    }
    // A unit above 0xFF can never equal a byte of `plain`, so the comparison fails there.
    if (matched >= plain.size() || code != static_cast<unsigned char>(plain[matched])) return false;
    ++matched;
  }
  return matched == plain.size();
}

namespace {

// Reads four hexadecimal digits starting at `at` into one unit; nothing when fewer than four
// remain or one is not a digit.
std::optional<std::uint32_t> hex_unit(std::string_view token, std::size_t at) {
  if (at + 4 > token.size()) return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit(token[i]);
    if (digit < 0) return std::nullopt;
    unit = unit << 4 | static_cast<std::uint32_t>(digit);
  }
  return unit;
}

}  // namespace

// Decodes a string token up to its first unescaped quote and ignores anything after it; nothing
// when the quote is missing, a raw control byte appears, or an escape is unknown or short.
std::optional<std::string> decode_string_token(std::string_view token) {
  if (token.empty() || token.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < token.size(); ++i) {
    const char c = token[i];
    // Reaching the closing quote is the only way to succeed.
    if (c == '"') return out;
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= token.size()) return std::nullopt;
    if (const auto simple = kSimpleEscapes.find(token[i]); simple != std::string_view::npos) {
      out.push_back(kSimpleMeanings[simple]);
      continue;
    }
    if (token[i] != 'u') return std::nullopt;
    const auto unit = hex_unit(token, i + 1);
    if (!unit) return std::nullopt;
    i += 4;
    std::uint32_t code_point = *unit;
    if (*unit >= 0xD800 && *unit < 0xDC00 && token.substr(i + 1, 2) == "\\u") {
      const auto low = hex_unit(token, i + 3);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        i += 6;
      }
    }
    codec::append_code_point(out, code_point);  // a lone surrogate as its three bytes
  }
  return std::nullopt;
}

// Flattened: with the walk inlined the check keeps the speed of a scanner written for it alone.
[[gnu::flatten]] std::optional<std::string> grammar_fault(std::string_view text) {
  // UTF-8 is checked first, so the tokenizer can take bytes from 0x80 up as plain.
  if (!simdjson::validate_utf8(text.data(), text.size())) return "the text is not UTF-8";
  Tokens tokens(text);
  for (;;) {
    switch (tokens.next().kind) {
      case Tokens::Kind::end: return std::nullopt;
      // The offset is where reading stopped, as in "expected a value at byte 3".
      case Tokens::Kind::fault: return tokens.fault().what + " at byte " + std::to_string(tokens.fault().at);
      default: break;
    }
  }
}

// Returns a value's exact source text: for containers, their span as simdjson gives it; for
// scalars, the raw token with its trailing whitespace cut.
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
  // Lives as long as its thread, so later reads on that thread reuse the space of earlier ones.
  thread_local simdjson::dom::parser parser;
  return parser;
}
}  // namespace

// Only number and string refusals are passed to grammar_fault; any other code is returned
// unchanged.
simdjson::error_code settle_refusal(simdjson::error_code code, std::string_view text) {
  if (code != simdjson::NUMBER_ERROR && code != simdjson::STRING_ERROR) return code;
  return grammar_fault(text) ? code : simdjson::SUCCESS;
}

// Gives a fixed message for each code this switch knows.
std::string_view fault_text(simdjson::error_code code) {
  switch (code) {
    case simdjson::SUCCESS: return "No error";
    case simdjson::CAPACITY: return "This parser can't support a document that big";
    case simdjson::MEMALLOC: return "Error allocating memory, we're most likely out of memory";
    case simdjson::TAPE_ERROR:
      return "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.";
    case simdjson::DEPTH_ERROR: return "The JSON document was too deep (too many nested objects and arrays)";
    case simdjson::STRING_ERROR: return "Problem while parsing a string";
    case simdjson::T_ATOM_ERROR: return "Problem while parsing an atom starting with the letter 't'";
    case simdjson::F_ATOM_ERROR: return "Problem while parsing an atom starting with the letter 'f'";
    case simdjson::N_ATOM_ERROR: return "Problem while parsing an atom starting with the letter 'n'";
    case simdjson::NUMBER_ERROR: return "Problem while parsing a number";
    case simdjson::UTF8_ERROR: return "The input is not valid UTF-8";
    case simdjson::UNINITIALIZED: return "Uninitialized";
    case simdjson::EMPTY: return "Empty: no JSON found";
    case simdjson::UNESCAPED_CHARS:
      return "Within strings, some characters must be escaped, we found unescaped characters";
    case simdjson::UNCLOSED_STRING: return "A string is opened, but never closed.";
    case simdjson::INCORRECT_TYPE: return "The JSON element does not have the requested type.";
    case simdjson::NUMBER_OUT_OF_RANGE:
      return "The JSON number is too large or too small to fit within the requested type.";
    case simdjson::INDEX_OUT_OF_BOUNDS:
      return "Attempted to access an element of a JSON array that is beyond its length.";
    case simdjson::NO_SUCH_FIELD: return "The JSON field referenced does not exist in this object.";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "JSON document ended early in the middle of an object or array.";
    case simdjson::OUT_OF_BOUNDS: return "Attempted to access location outside of document.";
    case simdjson::TRAILING_CONTENT: return "Unexpected trailing content in the JSON input.";
    case simdjson::UNSUPPORTED_ARCHITECTURE:
      return "simdjson does not have an implementation supported by this CPU architecture (perhaps it's a non-SIMD "
             "CPU?).";
    case simdjson::IO_ERROR: return "Error reading the file.";
    case simdjson::INVALID_JSON_POINTER: return "Invalid JSON pointer syntax.";
    case simdjson::INVALID_URI_FRAGMENT: return "Invalid URI fragment syntax.";
    case simdjson::UNEXPECTED_ERROR:
      return "Unexpected error, consider reporting this problem as you may have found a bug in simdjson";
    case simdjson::PARSER_IN_USE: return "Cannot parse a new document while a document is still in use.";
    case simdjson::OUT_OF_ORDER_ITERATION:
      return "Objects and arrays can only be iterated when they are first encountered.";
    case simdjson::INSUFFICIENT_PADDING:
      return "simdjson requires the input JSON string to have at least SIMDJSON_PADDING extra bytes allocated, beyond "
             "the "
             "string's length. Consider using the simdjson::padded_string class if needed.";
    case simdjson::SCALAR_DOCUMENT_AS_VALUE:
      return "A JSON document made of a scalar (number, Boolean, null or string) is treated as a value. Use "
             "get_bool(), "
             "get_double(), etc. on the document instead. ";
    default: break;  // a code added by a later simdjson
  }
  // For any other code the library's own message is used.
  return simdjson::error_message(code);
}

// Copies the text into a padded buffer first, so it works on text with any capacity behind it.
bool is_valid(std::string_view text) {
  auto& parser = reader();
  simdjson::padded_string padded(text);
  simdjson::dom::element ignored;
  return settle_refusal(parser.parse(padded).get(ignored), text) == simdjson::SUCCESS;
}

// Parses `text` where it lies, which saves the copy that is_valid makes when the string's capacity
// already reaches simdjson's padding.
bool is_valid_in_place(const std::string& text) {
  static_assert(kReaderPadding >= simdjson::SIMDJSON_PADDING);
  auto& parser = reader();
  simdjson::dom::element ignored;
  // simdjson copies only when the capacity behind the text is short of its padding.
  return settle_refusal(parser.parse(text).get(ignored), text) == simdjson::SUCCESS;
}

std::string compact(std::string_view valid_text) {
  simdjson::padded_string padded(valid_text);
  // The output gets padding room beyond the input's size and is cut to the minified length
  // afterwards.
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

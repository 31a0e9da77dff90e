#include "runtime/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "json.hpp"

namespace tandril {

namespace {

// Deeper than this, the text is left to the engine's reader and its own stack checks.
constexpr int kDeepest = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over the text making values as it goes. Whatever it does not take (text that is not JSON,
// deep nesting) makes it decline with nothing left behind, and the engine's own
// reader takes the whole text: its errors and its handling of those cases stay exactly JSON.parse's.
class Reader {
 public:
  Reader(JSContext* context, std::string_view text)
      : context_(context), at_(text.data()), end_(text.data() + text.size()) {}

  // The value, JS_EXCEPTION when the engine failed (out of memory), or nothing when declined.
  std::optional<JSValue> whole() {
    std::optional<JSValue> value = this->value(0);
    if (!value || JS_IsException(*value)) return value;
    skip_space();
    if (at_ != end_) {
      JS_FreeValue(context_, *value);
      return std::nullopt;
    }
    return value;
  }

 private:
  void skip_space() {
    while (at_ != end_ && is_space(*at_)) ++at_;
  }

  bool take(char c) {
    skip_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool word(std::string_view expected) {
    if (static_cast<std::size_t>(end_ - at_) < expected.size() || std::string_view(at_, expected.size()) != expected)
      return false;
    at_ += expected.size();
    return true;
  }

  std::optional<JSValue> value(int depth) {
    skip_space();
    if (at_ == end_) return std::nullopt;
    switch (*at_) {
      case '{': return depth < kDeepest ? object(depth) : std::nullopt;
      case '[': return depth < kDeepest ? array(depth) : std::nullopt;
      case '"': {
        auto chars = string();
        if (!chars) return std::nullopt;
        return JS_NewStringLen(context_, chars->data(), chars->size());
      }
      case 't': return word("true") ? std::optional(JS_TRUE) : std::nullopt;
      case 'f': return word("false") ? std::optional(JS_FALSE) : std::nullopt;
      case 'n': return word("null") ? std::optional(JS_NULL) : std::nullopt;
      default: return number();
    }
  }

  std::optional<JSValue> object(int depth) {
    ++at_;
    JSValue object = JS_NewObject(context_);
    if (JS_IsException(object)) return object;
    if (take('}')) return object;
    do {
      skip_space();
      if (at_ == end_ || *at_ != '"') return dropped(object);
      auto name = string();
      if (!name || !take(':')) return dropped(object);
      const JSAtom atom = atom_of(*name);
      if (atom == JS_ATOM_NULL) return failed(object);
      std::optional<JSValue> member = value(depth + 1);
      if (!member || JS_IsException(*member)) {
        JS_FreeAtom(context_, atom);
        return member ? failed(object) : dropped(object);
      }
      // Defined, not set: a setter on Object.prototype never runs, and "__proto__" is an own member.
      const int defined = JS_DefinePropertyValue(context_, object, atom, *member, JS_PROP_C_W_E);
      JS_FreeAtom(context_, atom);
      if (defined < 0) return failed(object);
    } while (take(','));
    return take('}') ? std::optional(object) : dropped(object);
  }

  std::optional<JSValue> array(int depth) {
    ++at_;
    JSValue list = JS_NewArray(context_);
    if (JS_IsException(list)) return list;
    if (take(']')) return list;
    std::uint32_t index = 0;
    do {
      std::optional<JSValue> element = value(depth + 1);
      if (!element) return dropped(list);
      if (JS_IsException(*element)) return failed(list);
      if (JS_DefinePropertyValueUint32(context_, list, index++, *element, JS_PROP_C_W_E) < 0) return failed(list);
    } while (take(','));
    return take(']') ? std::optional(list) : dropped(list);
  }

  std::optional<JSValue> dropped(JSValue partial) {
    JS_FreeValue(context_, partial);
    return std::nullopt;
  }

  std::optional<JSValue> failed(JSValue partial) {
    JS_FreeValue(context_, partial);
    return JS_EXCEPTION;
  }

  // A member's name as the engine keys it. Only a pure ASCII name goes through the engine's lookup of
  // bytes, which reads them one character each; any other is made a string first.
  JSAtom atom_of(std::string_view name) {
    bool ascii = true;
    for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return JS_NewAtomLen(context_, name.data(), name.size());
    JSValue text = JS_NewStringLen(context_, name.data(), name.size());
    if (JS_IsException(text)) return JS_ATOM_NULL;
    const JSAtom atom = JS_ValueToAtom(context_, text);
    JS_FreeValue(context_, text);
    return atom;
  }

  // The characters of the string at `at_` (its opening quote), as UTF-8: a view of the text when it has
  // no escape, else decoded into `decoded_` (a lone surrogate as the three bytes the engine reads as
  // one). Nothing for a control character or a bad escape.
  std::optional<std::string_view> string() {
    const char* start = at_++;
    bool escaped = false;
    for (; at_ != end_ && *at_ != '"'; ++at_) {
      if (*at_ != '\\') continue;
      escaped = true;
      if (++at_ == end_) return std::nullopt;
    }
    if (at_ == end_) return std::nullopt;
    const std::string_view token(start, static_cast<std::size_t>(++at_ - start));
    if (!escaped) {
      for (char c : token)
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      return token.substr(1, token.size() - 2);
    }
    std::optional<std::string> decoded = json::decode_string_token(token);
    if (!decoded) return std::nullopt;
    decoded_ = std::move(*decoded);
    return std::string_view(decoded_);
  }

  // JSON's number grammar; a whole number that fits 32 bits becomes the engine's small integer.
  std::optional<JSValue> number() {
    const char* start = at_;
    if (at_ != end_ && *at_ == '-') ++at_;
    if (at_ == end_ || !json::is_digit(*at_)) return std::nullopt;
    if (*at_ == '0') ++at_;
    else
      while (at_ != end_ && json::is_digit(*at_)) ++at_;
    bool whole = true;
    if (at_ != end_ && *at_ == '.') {
      whole = false;
      if (++at_ == end_ || !json::is_digit(*at_)) return std::nullopt;
      while (at_ != end_ && json::is_digit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      whole = false;
      if (++at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !json::is_digit(*at_)) return std::nullopt;
      while (at_ != end_ && json::is_digit(*at_)) ++at_;
    }
    const std::string_view text(start, static_cast<std::size_t>(at_ - start));
    if (whole && text.size() <= 10 && text != "-0") {
      std::int64_t integer = 0;
      std::from_chars(text.data(), text.data() + text.size(), integer);
      if (integer >= INT32_MIN && integer <= INT32_MAX)
        return JS_NewInt32(context_, static_cast<std::int32_t>(integer));
    }
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Out of range (an infinity, or zero of the sign, as the engine reads it) is left to the engine.
    if (error == std::errc::result_out_of_range || end != text.data() + text.size()) return std::nullopt;
    return JS_NewFloat64(context_, number);
  }

  JSContext* context_;
  const char* at_;
  const char* end_;
  std::string decoded_;
};

}  // namespace

JSValue read_json(JSContext* context, std::string_view text) {
  if (std::optional<JSValue> value = Reader(context, text).whole()) return *value;
  // The engine's reader wants the text followed by a NUL.
  const std::string copy(text);
  return JS_ParseJSON(context, copy.c_str(), copy.size(), "<input>");
}

}  // namespace tandril

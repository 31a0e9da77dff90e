// Compact JSON writing and whole-text validation, shared by frames, the runtime and code mode.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace tandril::json {

// Appends `text` as a JSON string literal: quotes, the escapes JSON requires, UTF-8 kept as is. A lone
// surrogate, which a string read by `decode_string_token` or made by the engine may hold as its three
// bytes (ED A0..BF xx), is written as its escape ("\ud800"), so the text stays UTF-8 and means the same.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `c` after a backslash makes one of JSON's two-character escapes (\" \\ \/ \b \f \n \r \t).
inline bool is_simple_escape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    default: return false;
  }
}

// A JSON string token (its quotes included) -> its value. Unlike simdjson, which refuses it, a lone
// surrogate escape is taken, as JSON allows and JavaScript writes it: as the three bytes the engine uses
// for a lone surrogate. Nothing when the token is not a string.
std::optional<std::string> decode_string_token(std::string_view token);

// Where a text leaves the JSON grammar: what was expected or found, and the byte offset.
struct Fault {
  std::string what;
  std::size_t at;
};

// The one walk over a JSON text against the grammar, token by token, for the checks and rewrites
// that read text simdjson cannot (nesting deeper than its limit, numbers of any size as JSON allows
// them and the engine reads them). It keeps its nesting on the heap, so deeply nested values cost no
// C++ stack. Whitespace around tokens is allowed and skipped; `raw` is a token's exact text.
class Tokens {
 public:
  enum class Kind { open_object, close_object, open_array, close_array, comma, colon, key, value, end, fault };
  struct Token {
    Kind kind;
    std::string_view raw;
  };

  explicit Tokens(std::string_view text) : text_(text) {}
  // The next token: `end` once the one value is complete and only whitespace follows it, `fault`
  // where the text leaves the grammar (then `fault()` says how). After either the walk stays there.
  Token next();
  const Fault& fault() const { return fault_; }

 private:
  enum class Expect { value, first_value, key, first_key, colon, after_value, done };
  Token value();
  Token key(bool first);
  Token after_value();
  bool string();
  bool number();
  Token take(Kind kind, std::size_t start) const { return {kind, {text_.data() + start, at_ - start}}; }
  // Records the fault at the current byte; returns false for the scans that fail.
  bool fail(std::string_view what);
  Token failed(std::string_view what) {
    fail(what);
    return {Kind::fault, {}};
  }
  void skip_space();

  std::string_view text_;
  std::size_t at_ = 0;
  Expect expect_ = Expect::value;
  std::vector<Kind> open_;  // open_object or open_array for each container entered
  Fault fault_;
  bool failed_ = false;
};

// Whether a string token (quotes included) reads as `plain` once its escapes are decoded.
bool string_token_is(std::string_view raw, std::string_view plain);

// Checks one JSON text, UTF-8 and grammar, with `Tokens`. Returns the fault as a sentence ending in
// its byte offset, or nothing when the text is JSON.
std::optional<std::string> grammar_fault(std::string_view text);

// simdjson refuses numbers it cannot convert (integers past 64 bits, 1e400) and strings it cannot
// decode (a lone surrogate escape such as "\ud800"), though JSON allows both and JavaScript writes
// them (JSON.stringify(1e20), JSON.stringify of a lone surrogate); such a refusal is settled by the
// grammar check.
simdjson::error_code settle_refusal(simdjson::error_code code, std::string_view text);

// The description of a simdjson fault that a refused frame reports. The texts are fixed here, not taken
// from simdjson, whose wording changes between its versions (3.2 put each code's name in front).
std::string_view fault_text(simdjson::error_code code);

// A text as the on-demand reader scans it: in place when the string has the reader's padding to spare
// behind its text (as frames read from the host do), otherwise a padded copy.
class PaddedInput {
 public:
  explicit PaddedInput(const std::string& text) {
    if (text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING) {
      view_ = simdjson::padded_string_view(text.data(), text.size(), text.capacity());
    } else {
      copy_ = simdjson::padded_string(text.data(), text.size());
      view_ = copy_;
    }
  }
  simdjson::padded_string_view view() const { return view_; }

 private:
  simdjson::padded_string copy_;
  simdjson::padded_string_view view_;
};

// The exact text of an on-demand value, from its first character to its last (it consumes the value).
simdjson::simdjson_result<std::string_view> raw_text(simdjson::ondemand::value value);

// True when `text` is exactly one JSON value with only JSON whitespace around it.
bool is_valid(std::string_view text);
// The same check, reading the text in place (without a padded copy) when the string keeps
// kReaderPadding bytes of spare capacity behind its text.
inline constexpr std::size_t kReaderPadding = 64;
bool is_valid_in_place(const std::string& text);

// A valid JSON text without the whitespace between its tokens; strings and member order are kept.
std::string compact(std::string_view valid_text);

}  // namespace tandril::json

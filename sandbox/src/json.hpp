// Compact JSON writing and whole-text validation, shared by frames, the runtime and code mode.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace tandril::json {

// Appends `text` as a JSON string literal: quotes, the escapes JSON requires, UTF-8 kept as is.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Checks one JSON text against the grammar, whitespace allowed around it. It builds nothing and
// keeps its nesting on the heap, so deeply nested values cost no C++ stack, and it takes numbers of
// any size as JSON does (the engine reads them as doubles), which a reader that converts them may
// refuse. Returns the fault, or nothing when the text is JSON.
std::optional<std::string> grammar_fault(std::string_view text);

// simdjson refuses numbers it cannot convert (integers past 64 bits, 1e400) and strings it cannot
// decode (a lone surrogate escape such as "\ud800"), though JSON allows both and JavaScript writes
// them (JSON.stringify(1e20), JSON.stringify of a lone surrogate); such a refusal is settled by the
// grammar check.
simdjson::error_code settle_refusal(simdjson::error_code code, std::string_view text);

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

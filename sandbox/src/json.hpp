// Compact JSON writing and whole-text validation, shared by frames, the runtime and code mode.
#pragma once
#include <string>
#include <string_view>

namespace tandril::json {

// Appends `text` as a JSON string literal: quotes, the escapes JSON requires, UTF-8 kept as is.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// True when `text` is exactly one JSON value with only JSON whitespace around it.
bool is_valid(std::string_view text);
// The same check, reading the text in place (without a padded copy) when the string keeps
// kReaderPadding bytes of spare capacity behind its text.
inline constexpr std::size_t kReaderPadding = 64;
bool is_valid_in_place(const std::string& text);

// A valid JSON text without the whitespace between its tokens; strings and member order are kept.
std::string compact(std::string_view valid_text);

}  // namespace tandril::json

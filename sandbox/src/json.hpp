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

}  // namespace tandril::json

// The TypeScript type-stripper behind `erase_types`, made safe to run on a plugin's text. The
// stripper (swc, through the Rust binding) recurses once per level of nesting, on the native stack,
// and a stack overflow there would end the whole helper, not just the plugin. So a text whose
// brackets nest deeper than any real program is refused before parsing, and the stripper runs on a
// thread of its own whose stack grows with the text, reserved but only used as deep as it recurses.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tandril::typescript {

// Deeper nesting of brackets, braces and template substitutions than this is refused.
inline constexpr std::size_t kDeepestNesting = 1000;

struct StripFailure {
  // The first diagnostic's message, or the stripper's own error text when it reported none.
  std::string message;
  bool diagnostic = false;
  // The stripper classed the input as syntax that would need generated code.
  bool unsupported = false;
  // Byte offset of the diagnostic in the text, when it has one.
  std::optional<std::size_t> position;
};

// The text with its types replaced by blanks: each byte of an erased character becomes a space,
// except that a ";", "(" or ")" takes the place of the first where removing the type would change
// how the rest parses; line breaks are kept. Every byte stays at its offset, so lines, columns and
// byte offsets in the engine's errors point into the source.
std::expected<std::string, StripFailure> strip(std::string_view text);

// The byte offset at which the nesting of ( [ { and ${ first passes kDeepestNesting, read with a
// light lexer that skips comments, strings, template text and regular expressions; nothing when it
// never does.
std::optional<std::size_t> nesting_too_deep(std::string_view text);

}  // namespace tandril::typescript

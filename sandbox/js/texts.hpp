// The JavaScript texts compiled into the program, bundled at build time by bundle.mjs. Each text is
// followed by a NUL byte outside the view, as the engine's parser requires of its input.
#pragma once
#include <span>
#include <string_view>

namespace tandril::js {

// The module "tandril": htm 3.1.1 at its head, then the glue, which exports `ui`, `h` and `html` and
// leaves its entry points on `globalThis.__glue`. Empty while the glue has no sources.
std::string_view glue_text();

// The code-mode prelude: a script whose value is the function that sets up `tools` and `console` and
// returns the control object. Empty while the prelude has no source.
std::string_view prelude_text();

// A lazy part of the glue: a script whose value is a function that takes the namespaces of the glue
// modules the part imports and returns the part's exports (glue/lazy.js).
struct LazyPartText {
  std::string_view name;
  std::string_view text;
};
std::span<const LazyPartText> lazy_part_texts();

}  // namespace tandril::js

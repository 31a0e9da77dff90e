// The JavaScript texts compiled into the program, bundled at build time by bundle.mjs. Each text is
// followed by a NUL byte outside the view, as the engine's parser requires of its input.
#pragma once
#include <string_view>

namespace tandril::js {

// The module "tandril": htm 3.1.1 at its head, then the glue, which exports `ui`, `h` and `html` and
// leaves its entry points on `globalThis.__glue`. Empty while the glue has no sources.
std::string_view glue_text();

// The code-mode prelude: a script whose value is the function that sets up `tools` and `console` and
// returns the control object. Empty while the prelude has no source.
std::string_view prelude_text();

}  // namespace tandril::js

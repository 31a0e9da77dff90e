// The glue and the code-mode prelude as engine bytecode, compiled at build time by
// sandbox/tools/bytecode.cpp from the texts of texts.hpp, so that no runtime and no code-mode run
// parses them. Bytecode is tied to the exact engine build: the tool links the same QuickJS-ng static
// library as the program, and is rebuilt with it.
//
// Line and column numbers are kept, so stack traces through the glue and the prelude read as they
// would from the texts; function source texts are not (a glue function's `toString()` reads like a
// built-in's).
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace tandril::js {

// The module "tandril", compiled (not evaluated) under that name; it imports nothing. Read it with
// JS_ReadObject, which also registers it as the context's module "tandril".
std::span<const std::uint8_t> glue_bytecode();

// The prelude, compiled as a global script named "<prelude>": evaluating it with JS_EvalFunction
// gives the function that sets up a run.
std::span<const std::uint8_t> prelude_bytecode();

// The lazy part of the glue named `name`, compiled as a global script named "tandril:<name>":
// evaluating it with JS_EvalFunction gives the part's function. Empty for a name that is no part.
std::span<const std::uint8_t> lazy_part_bytecode(std::string_view name);

}  // namespace tandril::js

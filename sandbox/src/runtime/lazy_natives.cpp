// __lazy_part: the glue's lazy parts, compiled at build time like the glue but read only when a plugin
// first needs one (glue/lazy.js), so that an empty plugin's load does not pay for what it never uses.
#include "js/bytecode.hpp"
#include "runtime/natives.hpp"
#include "tandril_native.h"

namespace tandril {

namespace {

// (name: string) -> the part's function, which the glue calls with the namespaces the part imports.
JSValue lazy_part(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  natives::Arguments read(context, argc, argv);
  auto name = read.string("name");
  if (read.failed()) return JS_EXCEPTION;
  const auto bytecode = js::lazy_part_bytecode(*name);
  if (bytecode.empty()) return JS_ThrowTypeError(context, "the glue has no lazy part %s", name->c_str());
  // The part's bytecode is the program's read-only data: its functions' bodies are read on first call.
  JSValue compiled = JS_ReadObjectLazily(context, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
  if (JS_IsException(compiled)) return compiled;
  // The script is one function expression: evaluating it runs nothing but makes the function.
  return JS_EvalFunction(context, compiled);
}

}  // namespace

std::expected<void, std::string> bind_lazy_natives(JSContext* context) {
  return natives::define_global(context, native_names::lazy_part,
                                JS_NewCFunction(context, natives::guarded<lazy_part>, native_names::lazy_part, 1));
}

}  // namespace tandril

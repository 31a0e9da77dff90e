// __record_like: a new record on the shape of a model the glue made once, for the records it makes on
// every call of a hot path (a tool call's context, its signal, its subagent starter): one step on a
// shared shape instead of a member at a time, which in this engine costs as much as a call.
#include "tandril_native.h"

#include "runtime/natives.hpp"

namespace tandril {

namespace {

using natives::argument;

// (model, source, ...values): a record like `model` (prototype, members, attributes, extensibility);
// its last members take `values`, each earlier one `source`'s own data member of the same name, or
// undefined. The source is the kernel's data: no getter of it is run.
JSValue record_like(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  const int count = argc > 2 ? argc - 2 : 0;
  return JS_NewObjectLike(context, argument(argc, argv, 0), argument(argc, argv, 1), count, argv + 2);
}

}  // namespace

std::expected<void, std::string> bind_record_natives(JSContext* context) {
  return natives::define_global(context, native_names::record_like,
                                JS_NewCFunction(context, natives::guarded<record_like>, native_names::record_like, 2));
}

}  // namespace tandril

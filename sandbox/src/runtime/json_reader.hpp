// Engine values made from JSON text in C++, as the engine's JSON.parse makes them, for the messages the
// plugin thread hands the glue: a message's params or result need not become a string first, and the
// reading skips the engine's tokenizer, which makes a string for every name and value it meets.
#pragma once
#include <quickjs.h>

#include <string_view>

namespace tandril {

// The value of one JSON text: records (with the context's own Object.prototype, every member its own,
// "__proto__" included), lists, strings, numbers, booleans and null, as JSON.parse makes them. A text
// that is not JSON throws JSON.parse's own SyntaxError: JS_EXCEPTION with it pending, as on running out
// of memory.
JSValue read_json(JSContext* context, std::string_view text);

}  // namespace tandril

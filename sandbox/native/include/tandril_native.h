// The C ABI of the Rust binding: the TypeScript type-stripper, and what the engine's patches add to
// QuickJS-ng. The engine itself is QuickJS-ng's own quickjs.h, compiled into the same static library.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <quickjs.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TandrilStripResult {
  // Output text on success; otherwise the first diagnostic's message, or the stripper's error text
  // when it reported no diagnostic. Owned by the binding: release with tandril_strip_result_free.
  uint8_t* text;
  size_t text_len;
  int32_t ok;
  // Set on failure when the text is a diagnostic (not the stripper's bare error text).
  int32_t has_diagnostic;
  // Set on failure when the stripper classed the input as syntax that needs generated code.
  int32_t unsupported;
  // Byte offset of the diagnostic in the source, or -1 when it has none.
  int64_t position;
} TandrilStripResult;

// Erases TypeScript types from `source` (UTF-8, parsed as a module) in strip-only mode. Each erased
// character becomes one blank per UTF-16 unit (the first may be a ";", "(" or ")" put in), so the
// text keeps its lines and UTF-16 offsets but not its byte offsets after an erased character of more
// than one byte; runtime/typescript.cpp blanks those byte for byte.
void tandril_strip_types(const uint8_t* source, size_t source_len, TandrilStripResult* out);

void tandril_strip_result_free(TandrilStripResult* result);

// From patches/quickjs-free-modules.patch. The engine keeps every module for the life of its context.
// This frees, group by group, evaluated JS modules that no code can reach any more: `group_of` answers
// a module's group (a number >= 0) or -1 for a module that must stay. A group goes whole, when a GC
// pass that does not count modules as roots reached none of its functions and namespaces, and no
// module that stays points at it. Runs a full GC; answers how many modules were freed.
typedef int64_t JSModuleGroupFunc(JSContext* ctx, const char* module_name, void* opaque);
int JS_FreeUnreachableModules(JSContext* ctx, JSModuleGroupFunc* group_of, void* opaque);

// From patches/quickjs-memory.patch. A module's top-level function runs once: marked so, the module
// frees it (its bytecode, and the variables only it holds) as soon as it has evaluated without an exception.
// Its exports and the functions it made work as before; a module marked so cannot take part in
// JS_FreeUnreachableModules, which finds what a module's code reaches through that function.
void JS_FreeModuleCodeOnceEvaluated(JSModuleDef* m);

// From patches/quickjs-lazy-functions.patch. Reads bytecode as JS_ReadObject does, except that each
// function nested in what it reads (every function of a module or a script but its top level) has only
// what making it and its function object need read: its body (variables, constants, code, positions)
// is read on its first call, from `buf`, which must therefore stay unchanged for the runtime's whole
// life. A body read that fails (at the memory ceiling) throws from that call; the function stays
// unread and a later call tries again.
JSValue JS_ReadObjectLazily(JSContext* ctx, const uint8_t* buf, size_t buf_len, int flags);

// From patches/quickjs-object-like.patch. A new object like `model` (an ordinary object whose shape
// the engine shares, with data members only): its prototype, members, attributes and extensibility,
// made in one step on the model's shape. The last `count` members take `values`; each earlier one
// takes `source`'s own data member of the same name, or undefined. A TypeError for any other model.
JSValue JS_NewObjectLike(JSContext* ctx, JSValueConst model, JSValueConst source, int count, JSValueConst* values);

#ifdef __cplusplus
}
#endif

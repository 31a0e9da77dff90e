#include "runtime/loader.hpp"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "builtins/builtins.hpp"
#include "json.hpp"
#include "runtime/typescript.hpp"
#include "tandril_native.h"

namespace tandril {
namespace {

constexpr std::string_view kErasable =
    "a plugin runs TypeScript whose types can be erased, so enums, namespaces with code, parameter "
    "properties, `import x = require()` and decorators cannot be used";

using Result = std::expected<std::string, std::string>;

// Fills each "{}" of a message template with the next argument, in order.
std::string fill(std::string_view text, std::initializer_list<std::string_view> arguments) {
  std::string out;
  auto argument = arguments.begin();
  for (std::size_t at = 0;;) {
    std::size_t mark = text.find("{}", at);
    if (mark == std::string_view::npos || argument == arguments.end()) {
      out += text.substr(at);
      return out;
    }
    out += text.substr(at, mark - at);
    out += *argument++;
    at = mark + 2;
  }
}

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

bool is_declaration(std::string_view path) { return path.ends_with(".d.ts") || path.ends_with(".d.mts"); }

// Throws `message` as a ReferenceError. The engine's own throw helpers cut a message at 255 bytes,
// and a refusal with a long specifier or a TypeScript diagnostic is longer than that.
void throw_reference_error(JSContext* ctx, const std::string& message) {
  JSValue error = JS_NewReferenceError(ctx, "%s", "");
  if (JS_IsException(error)) return;  // out of memory: that exception is pending
  JSValue text = JS_NewStringLen(ctx, message.data(), message.size());
  if (JS_IsException(text)) {
    JS_FreeValue(ctx, error);
    return;
  }
  JS_DefinePropertyValueStr(ctx, error, "message", text, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  JS_Throw(ctx, error);
}

char* engine_string(JSContext* ctx, std::string_view text) {
  auto* copy = static_cast<char*>(js_malloc(ctx, text.size() + 1));
  if (copy == nullptr) return nullptr;  // the engine has thrown its out-of-memory error
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// --- JSON files --------------------------------------------------------------------------------

// The 1-based line and column of a byte offset. Lines end at "\n", "\r\n" and a lone "\r"; the
// column counts characters (Unicode code points), not bytes, so that it matches what an editor shows
// for a line with non-ASCII text before the fault. A tab is one character.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t position) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < position && i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      column = 1;
    } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// A JSON file as a module whose default export is its value: the tokens written back compact, each
// copied byte for byte so that nothing is lost on the way (large integers, exponents, escapes). The
// key "__proto__" is written as a computed key: in an object literal the plain form would set the
// object's prototype instead of making a member, and two of them would not even compile. The
// engine refuses nesting deeper than it can compile with its own error.
std::expected<std::string, std::string> json_module(std::string_view text) {
  std::string out = "export default ";
  out.reserve(text.size() + 16);
  json::Tokens tokens(text);
  for (;;) {
    const json::Tokens::Token token = tokens.next();
    if (token.kind == json::Tokens::Kind::end) break;
    if (token.kind == json::Tokens::Kind::fault) {
      const auto [line, column] = line_and_column(text, tokens.fault().at);
      return std::unexpected(
          fill("{} at line {} column {}", {tokens.fault().what, std::to_string(line), std::to_string(column)}));
    }
    if (token.kind == json::Tokens::Kind::key && json::string_token_is(token.raw, "__proto__")) {
      out += '[';
      out += token.raw;
      out += ']';
    } else {
      out += token.raw;
    }
  }
  out += ';';
  return out;
}

// --- The built-in module table ----------------------------------------------------------------

const BuiltinModule* builtin(std::string_view name) { return find_builtin_module(name); }

// --- TypeScript -------------------------------------------------------------------------------

// "path:line:column" for a byte offset.
std::string location(std::string_view path, std::string_view text, std::size_t position) {
  const auto [line, column] = line_and_column(text, position);
  return fill("{}:{}:{}", {path, std::to_string(line), std::to_string(column)});
}

}  // namespace

std::string versioned_name(std::string_view path, std::uint64_t load_counter) {
  return fill("{}?v={}", {path, std::to_string(load_counter)});
}

std::optional<std::uint64_t> load_version(std::string_view module_name) {
  const auto mark = module_name.rfind("?v=");
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view digits = module_name.substr(mark + 3);
  std::uint64_t version = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return version;
}

// --- Sources ----------------------------------------------------------------------------------

Result module_source(const PluginFiles& files, std::string_view name) {
  std::string_view path = name.substr(0, name.find('?'));
  if (is_declaration(path)) {
    return refuse(
        fill("{} is a declaration file: it has types and no code, so it is imported with `import type`", {path}));
  }
  auto file = files.find(std::string(path));
  if (file == files.end()) return refuse(fill("the plugin has no file {}", {path}));
  const std::string& text = file->second;
  if (path.ends_with(".json")) {
    auto source = json_module(text);
    if (!source) return refuse(fill("{} is not valid JSON: {}", {path, source.error()}));
    return source;
  }
  if (path.ends_with(".js") || path.ends_with(".mjs")) return text;
  if (path.ends_with(".ts") || path.ends_with(".mts")) return erase_types(path, text);
  return refuse(fill("{} cannot be imported: only .js, .mjs, .ts, .mts and .json files can", {path}));
}

Result erase_types(std::string_view path, std::string_view text) {
  auto erased = typescript::strip(text);
  if (erased) return std::move(*erased);
  const typescript::StripFailure& failure = erased.error();
  if (!failure.diagnostic) return refuse(fill("{}: {}", {path, failure.message}));
  const std::string where = failure.position ? location(path, text, *failure.position) : std::string(path);
  if (failure.unsupported) return refuse(fill("{}: {}: {}", {where, failure.message, kErasable}));
  // The parser runs without decorators, so a decorator arrives as a plain syntax error at its "@".
  if (failure.position && *failure.position < text.size() && text[*failure.position] == '@') {
    return refuse(fill("{}: decorators are not supported: {}", {where, kErasable}));
  }
  return refuse(fill("{}: {}", {where, failure.message}));
}

// --- The engine's side -------------------------------------------------------------------------

namespace {

// The engine's parser reads the name as a C string and needs a NUL byte right after the source.
JSModuleDef* compile(JSContext* ctx, const char* name, std::string_view nul_terminated_source) {
  JSValue compiled = JS_Eval(ctx, nul_terminated_source.data(), nul_terminated_source.size(), name,
                             JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(compiled)) return nullptr;
  if (!JS_IsModule(compiled)) throw std::logic_error("compiling a module gave something other than a module");
  // The context's module list keeps the module; this reference is not needed.
  auto* module = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(compiled));
  JS_FreeValue(ctx, compiled);
  return module;
}

// Bytecode compiled at build time for the module `name`: reading it registers the module under the
// name it was compiled with, which must be the one asked for, or the context would hold the module
// under another name and the next import would load it a second time. Its top-level function is freed
// once it has run (a plugin that imports effect/Effect keeps about a tenth less): the glue and the
// built-ins stay for the context's life, so JS_FreeUnreachableModules, which follows a module's code
// through that function, never looks at them. The bytecode is the program's own read-only data, so
// each function's body is read on its first call: most of a module's functions are never called.
JSModuleDef* read_compiled(JSContext* ctx, const char* name, std::span<const std::uint8_t> bytecode) {
  if (bytecode.empty()) throw std::logic_error("a compiled-in module has no bytecode");
  JSValue compiled = JS_ReadObjectLazily(ctx, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
  if (JS_IsException(compiled)) return nullptr;
  if (!JS_IsModule(compiled)) throw std::logic_error("a compiled-in module is something other than a module");
  auto* module = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(compiled));
  // Atoms are unique per text, and reading the module made its name's atom, so this allocates nothing.
  JSAtom compiled_name = JS_GetModuleName(ctx, module);
  JSAtom wanted_name = JS_NewAtom(ctx, name);
  const bool named_so = compiled_name == wanted_name;
  JS_FreeAtom(ctx, compiled_name);
  JS_FreeAtom(ctx, wanted_name);
  if (!named_so) throw std::logic_error("a compiled-in module was compiled under another module name");
  JS_FreeModuleCodeOnceEvaluated(module);
  // A compiled module's imports are resolved through the loader, as a compiled text's are.
  const int resolved = JS_ResolveModule(ctx, compiled);
  JS_FreeValue(ctx, compiled);
  return resolved < 0 ? nullptr : module;
}

}  // namespace

JSModuleDef* compile_module(JSContext* ctx, std::string_view name, std::string_view source) {
  return compile(ctx, std::string(name).c_str(), std::string(source));
}

JSValue evaluate_module(JSContext* ctx, JSModuleDef* module) {
  // JS_EvalFunction takes over a reference to the module.
  return JS_EvalFunction(ctx, JS_DupValue(ctx, JS_MKPTR(JS_TAG_MODULE, module)));
}

Evaluation evaluation_state(JSContext* ctx, JSValueConst promise) {
  switch (JS_PromiseState(ctx, promise)) {
    case JS_PROMISE_PENDING: return Evaluation::pending;
    case JS_PROMISE_FULFILLED: return Evaluation::fulfilled;
    case JS_PROMISE_REJECTED: return Evaluation::rejected;
    case JS_PROMISE_NOT_A_PROMISE: break;
  }
  throw std::logic_error("a module's evaluation gave something other than a promise");
}

JSModuleDef* load_module(JSContext* ctx, LoaderState& state, const char* name) {
  std::string_view module_name(name);
  // The glue and the built-in modules are static bytecode compiled at build time, read where it lies.
  if (module_name == "tandril") {
    if (!state.glue_bytecode.empty()) return read_compiled(ctx, name, state.glue_bytecode);
    return compile(ctx, name, state.glue_text);
  }
  if (const BuiltinModule* entry = builtin(module_name)) return read_compiled(ctx, name, builtin_bytecode(*entry));
  Result source = module_source(state.files, module_name);
  if (!source) {
    throw_reference_error(ctx, fill("Error loading module '{}': {}", {module_name, source.error()}));
    return nullptr;
  }
  return compile(ctx, name, *source);
}

namespace {

char* normalize(JSContext* ctx, const char* base, const char* specifier, void*) {
  auto name = resolve(base, specifier);
  if (!name) {
    throw_reference_error(ctx, fill("Error resolving module '{}' from '{}': {}", {specifier, base, name.error()}));
    return nullptr;
  }
  return engine_string(ctx, *name);
}

JSModuleDef* load(JSContext* ctx, const char* name, void* opaque, JSValueConst) {
  return load_module(ctx, *static_cast<LoaderState*>(opaque), name);
}

// A module is known by its name alone, but the engine also tells modules apart by the attributes of
// the import that first loaded them, so `import d from "./d.json" with { type: "json" }` next to a
// plain import of the same file would evaluate it twice and give two different objects. The loader
// serves every name the same way whatever the attributes say, so they are emptied as each import
// is read, and every import of a name finds the one module.
int forget_attributes(JSContext* ctx, void*, JSValueConst attributes) {
  JSPropertyEnum* keys = nullptr;
  uint32_t count = 0;
  if (JS_GetOwnPropertyNames(ctx, &keys, &count, attributes, JS_GPN_STRING_MASK | JS_GPN_SYMBOL_MASK) < 0) return -1;
  int result = 0;
  for (uint32_t i = 0; i < count && result == 0; ++i) {
    if (JS_DeleteProperty(ctx, attributes, keys[i].atom, 0) < 0) result = -1;
  }
  JS_FreePropertyEnum(ctx, keys, count);
  return result;
}

}  // namespace

void install_loader(JSRuntime* runtime, LoaderState* state) {
  JS_SetModuleLoaderFunc2(runtime, normalize, load, forget_attributes, state);
}

}  // namespace tandril

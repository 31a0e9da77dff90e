#include "runtime/loader.hpp"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "builtins/builtins.hpp"
#include "runtime/typescript.hpp"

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

// Reads one JSON value and writes it back compact, copying strings and numbers byte for byte so that
// nothing is lost on the way (large integers, exponents, escapes). Containers are tracked on an
// explicit stack: a deeply nested file must not exhaust the thread's stack here; the engine refuses
// nesting deeper than it can compile with its own error.
class JsonModuleWriter {
 public:
  explicit JsonModuleWriter(std::string_view text) : text_(text) {}

  std::expected<std::string, std::string> write() {
    out_.reserve(text_.size() + 16);
    out_ = "export default ";
    if (auto done = value_sequence(); !done) return std::unexpected(done.error());
    skip_space();
    if (at_ < text_.size()) return std::unexpected(fault("unexpected text after the value"));
    out_ += ';';
    return std::move(out_);
  }

 private:
  enum class Container { array, object };

  std::expected<void, std::string> value_sequence() {
    std::vector<Container> open;
    for (;;) {
      skip_space();
      if (at_ >= text_.size()) return std::unexpected(fault("the text ends where a value should be"));
      const char c = text_[at_];
      if (c == '[' || c == '{') {
        const char close = c == '[' ? ']' : '}';
        out_ += c;
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == close) {
          out_ += close;
          ++at_;
        } else {
          if (c == '{') {
            if (auto key = member_key(); !key) return key;
          }
          open.push_back(c == '[' ? Container::array : Container::object);
          continue;  // the container's first value
        }
      } else if (auto scalar = scalar_value(); !scalar) {
        return scalar;
      }
      // A value is complete: close what it completes, up to the next ','.
      for (;;) {
        if (open.empty()) return {};
        skip_space();
        const bool in_array = open.back() == Container::array;
        if (at_ >= text_.size()) return std::unexpected(fault("the text ends inside a container"));
        if (text_[at_] == ',') {
          out_ += ',';
          ++at_;
          if (!in_array) {
            skip_space();
            if (auto key = member_key(); !key) return key;
          }
          break;
        }
        if (text_[at_] != (in_array ? ']' : '}')) {
          return std::unexpected(fault(in_array ? "expected ',' or ']'" : "expected ',' or '}'"));
        }
        out_ += text_[at_];
        ++at_;
        open.pop_back();
      }
    }
  }

  // A member's key and its ':'. The key "__proto__" is written as a computed key: in an object
  // literal the plain form would set the object's prototype instead of making a member, and two of
  // them would not even compile.
  std::expected<void, std::string> member_key() {
    if (at_ >= text_.size() || text_[at_] != '"') return std::unexpected(fault("expected a member name in quotes"));
    std::size_t start = at_;
    auto name = string_token();
    if (!name) return std::unexpected(name.error());
    std::string_view token = text_.substr(start, at_ - start);
    if (*name == "__proto__") {
      out_ += '[';
      out_ += token;
      out_ += ']';
    } else {
      out_ += token;
    }
    skip_space();
    if (at_ >= text_.size() || text_[at_] != ':') return std::unexpected(fault("expected ':' after a member name"));
    out_ += ':';
    ++at_;
    return {};
  }

  std::expected<void, std::string> scalar_value() {
    std::size_t start = at_;
    char c = text_[at_];
    if (c == '"') {
      if (auto s = string_token(); !s) return std::unexpected(s.error());
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto n = number_token(); !n) return std::unexpected(n.error());
    } else if (!literal("true") && !literal("false") && !literal("null")) {
      return std::unexpected(fault("expected a value"));
    }
    out_ += text_.substr(start, at_ - start);
    return {};
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Checks a string token and gives its value when it is plain ASCII (enough to recognise a key);
  // other values come back empty, as only "__proto__" is ever compared.
  std::expected<std::string, std::string> string_token() {
    std::string ascii;
    bool plain = true;
    ++at_;  // the opening quote
    for (;;) {
      if (at_ >= text_.size()) return std::unexpected(fault("a string is not closed"));
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return plain ? ascii : std::string();
      }
      if (c < 0x20) return std::unexpected(fault("a control character inside a string must be escaped"));
      if (c != '\\') {
        if (c >= 0x80) plain = false;
        ascii += static_cast<char>(c);
        ++at_;
        continue;
      }
      if (at_ + 1 >= text_.size()) return std::unexpected(fault("a string is not closed"));
      char escape = text_[at_ + 1];
      static constexpr std::string_view kSimple = "\"\\/bfnrt";
      static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
      if (auto found = kSimple.find(escape); found != std::string_view::npos) {
        ascii += kMeaning[found];
        at_ += 2;
      } else if (escape == 'u') {
        unsigned code = 0;
        for (std::size_t i = at_ + 2; i < at_ + 6; ++i) {
          char h = i < text_.size() ? text_[i] : '\0';
          unsigned digit = (h >= '0' && h <= '9')   ? h - '0'
                           : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                           : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                    : 16;
          if (digit == 16) return std::unexpected(fault("a \\u escape needs four hexadecimal digits"));
          code = code * 16 + digit;
        }
        if (code >= 0x80) plain = false;
        ascii += static_cast<char>(code);
        at_ += 6;
      } else {
        return std::unexpected(fault("an unknown escape in a string"));
      }
    }
  }

  std::expected<void, std::string> number_token() {
    auto digits = [&] {
      std::size_t start = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - start;
    };
    if (text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      return std::unexpected(fault("a number needs a digit"));
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) return std::unexpected(fault("a number needs a digit after its point"));
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return std::unexpected(fault("a number needs a digit in its exponent"));
    }
    return {};
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  std::string fault(std::string_view what) const {
    const auto [line, column] = line_and_column(text_, at_);
    return fill("{} at line {} column {}", {what, std::to_string(line), std::to_string(column)});
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string out_;
};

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
    auto source = JsonModuleWriter(text).write();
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
// under another name and the next import would load it a second time.
JSModuleDef* read_compiled(JSContext* ctx, const char* name, std::span<const std::uint8_t> bytecode) {
  if (bytecode.empty()) throw std::logic_error("a compiled-in module has no bytecode");
  JSValue compiled = JS_ReadObject(ctx, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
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
    throw_reference_error(ctx,
                          fill("Error resolving module '{}' from '{}': {}", {specifier, base, name.error()}));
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

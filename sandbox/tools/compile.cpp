/*
 * Build-time helpers that turn JavaScript text into C++ source holding its QuickJS bytecode.
 * compile asks the engine to compile without evaluating and hands the result to bytecode_of, which
 * serializes it. cpp_array renders those bytes as a string-literal array definition, and
 * write_file saves the text. Failures come back as std::expected strings prefixed with `what`,
 * built by exception_text from the context's pending exception. Engine owns the one runtime and
 * context these calls share.
 */
#include "tools/compile.hpp"

#include <cstdio>
#include <fstream>

namespace tandril::tools {

// The context is made only when the runtime was; otherwise context() stays null.
Engine::Engine() : runtime_(JS_NewRuntime()) {
  if (runtime_) context_ = JS_NewContext(runtime_);
}

// The context belongs to the runtime, so it is freed first.
Engine::~Engine() {
  if (context_) JS_FreeContext(context_);
  if (runtime_) JS_FreeRuntime(runtime_);
}

// Takes the pending exception out of the context. The fallback text stays when the exception does
// not convert to a string, and the stack is appended only when it is a string.
std::string exception_text(JSContext* context) {
  JSValue exception = JS_GetException(context);
  std::string text = "an exception without a text";
  if (const char* message = JS_ToCString(context, exception)) {
    text = message;
    JS_FreeCString(context, message);
  }
  JSValue stack = JS_GetPropertyStr(context, exception, "stack");
  if (const char* lines = JS_IsString(stack) ? JS_ToCString(context, stack) : nullptr) {
    text += "\n";
    text += lines;
    JS_FreeCString(context, lines);
  }
  JS_FreeValue(context, stack);
  JS_FreeValue(context, exception);
  return text;
}

std::expected<Bytes, std::string> compile(JSContext* context, std::string_view what, std::string_view text,
                                          const char* name, int eval_flags) {
  // Empty text is refused before the engine sees it, with a message that names `what`.
  if (text.empty()) return std::unexpected(std::string(what) + " is empty: its sources are missing");
  // JS_EVAL_FLAG_COMPILE_ONLY returns the compiled function or module without running any of it.
  JSValue compiled = JS_Eval(context, text.data(), text.size(), name, eval_flags | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(compiled)) {
    return std::unexpected(std::string(what) + " does not compile: " + exception_text(context));
  }
  // The compiled value is freed whether or not writing succeeded; the expected result is returned
  // as is.
  auto bytes = bytecode_of(context, what, compiled);
  JS_FreeValue(context, compiled);
  return bytes;
}

std::expected<Bytes, std::string> bytecode_of(JSContext* context, std::string_view what, JSValueConst compiled) {
  std::size_t size = 0;
  std::uint8_t* bytes = JS_WriteObject(context, &size, compiled, JS_WRITE_OBJ_BYTECODE | JS_WRITE_OBJ_STRIP_SOURCE);
  if (!bytes) return std::unexpected(std::string(what) + " cannot be written: " + exception_text(context));
  // The engine's buffer is copied into a vector and then released with the engine's own js_free.
  Bytes out(bytes, bytes + size);
  js_free(context, bytes);
  // The engine checks a checksum over the whole bytecode at every read unless the checksum is all ones. This
  // bytecode is part of the program itself, so the check would only cost each import its time.
  if (out.size() >= 5) out[1] = out[2] = out[3] = out[4] = 0xff;
  return out;
}

std::string cpp_array(std::string_view name, const Bytes& bytes) {
  std::string out = "constexpr unsigned char " + std::string(name) + "[] =\n\"";
  out.reserve(out.size() + bytes.size() * 3);
  std::size_t line = 0;
  for (const std::uint8_t byte : bytes) {
    // After about 110 characters of literal content the literal is closed and a new one opened.
    // Adjacent literals join, so the bytes are unchanged.
    if (line >= 110) {
      out += "\"\n\"";
      line = 0;
    }
    // Printable ASCII except '"' and '\\' goes in as itself, so 'A' takes one column while 0x0a
    // becomes "\012" and takes four.
    if (byte >= 0x20 && byte <= 0x7e && byte != '"' && byte != '\\') {
      out += static_cast<char>(byte);
      line += 1;
    } else {
      char escape[5];
      // A byte is at most 0377, so "%03o" always gives three digits. That makes the escape exactly
      // four characters, and the buffer holds those four plus the NUL.
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
      line += 4;
    }
  }
  out += "\";\n";
  return out;
}

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // After close, the stream's state reflects failures to open, to write or to close.
  return static_cast<bool>(out);
}

}  // namespace tandril::tools

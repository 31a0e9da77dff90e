// What the build-time bytecode tools share: compiling a text with the program's own QuickJS-ng, and
// writing the bytecode as C++ that g++ reads quickly. Bytecode is tied to the exact engine build, so
// the tools link the same static library as the program and are rebuilt with it.
#pragma once
#include <quickjs.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tandril::tools {

using Bytes = std::vector<std::uint8_t>;

// An engine runtime with one full context, freed together.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Null when the engine could not be made.
  JSContext* context() const { return context_; }

 private:
  JSRuntime* runtime_ = nullptr;
  JSContext* context_ = nullptr;
};

// The pending exception's text and, on the next lines, its stack.
std::string exception_text(JSContext* context);

// A compiled function or module written as bytecode without its source text: nothing reads a
// compiled-in function's text, and every runtime would otherwise carry a copy. Line and column numbers
// are kept, so stack traces read as they would from the text.
std::expected<Bytes, std::string> bytecode_of(JSContext* context, std::string_view what, JSValueConst compiled);

// `text` compiled (not evaluated) under `name` with `eval_flags`, as `bytecode_of` writes it. `text`
// must have a NUL byte right after it.
std::expected<Bytes, std::string> compile(JSContext* context, std::string_view what, std::string_view text,
                                          const char* name, int eval_flags);

// A definition of `constexpr unsigned char <name>[]` holding `bytes` and the literal's closing NUL,
// as adjacent string literals: printable ASCII as itself, every other byte as a three-digit octal
// escape, which never swallows the character after it.
std::string cpp_array(std::string_view name, const Bytes& bytes);

// Writes `text` to `path`; false when it cannot.
bool write_file(const char* path, const std::string& text);

}  // namespace tandril::tools

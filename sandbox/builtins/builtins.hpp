// The built-in modules a plugin can import: the effect and zod libraries, bundled at build time by
// generate.mjs, and the program's own TypeScript modules. The texts and their engine bytecode,
// compiled at build time by sandbox/tools/builtins_bytecode.cpp, are static data in the program.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

namespace tandril {

struct BuiltinModule {
  // The module name, which is also the specifier that imports it ("effect/Effect", "zod").
  std::string_view name;
  // The source's name with its extension: ".ts" texts have their types erased when loaded.
  std::string_view file_name;
  // Followed by a NUL byte outside the view, as the engine's parser requires of its input.
  std::string_view text;
  // False for the internal chunks, which only other built-in modules reach, by relative paths.
  bool is_public;
};

// Every built-in module, sorted by name in byte order.
std::span<const BuiltinModule> builtin_modules();

// The module compiled under its name from its text (a TypeScript text with its types erased), as the
// loader would compile it; reading it registers the module under that name. Source texts are left
// out: a built-in function's `toString()` reads like a native function's. `entry` is an element of
// `builtin_modules()`.
std::span<const std::uint8_t> builtin_bytecode(const BuiltinModule& entry);

// The module of exactly that name, public or not; nullptr when there is none. Resolving each import of a
// built-in module looks names up two or three times, so the names are hashed, once for the process.
inline const BuiltinModule* find_builtin_module(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const BuiltinModule*> made;
    for (const BuiltinModule& entry : builtin_modules()) made.emplace(entry.name, &entry);
    return made;
  }();
  const auto found = index.find(name);
  return found == index.end() ? nullptr : found->second;
}

}  // namespace tandril

// Module resolution and loading for one plugin context. Every module the engine evaluates comes
// through here: the glue (the module "tandril"), the built-in library modules compiled into the
// program, and the plugin's own files, which arrive with each load and are never read from disk.
//
// Module names: "tandril" for the glue; the specifier for a built-in module ("effect/Effect",
// "effect/chunk-24JE6KW5.js"); and for a plugin file its path, "?v=" and the load counter of the
// load that brought it ("src/view.ts?v=3"). The suffix makes each load's files new modules, while
// the glue and the built-ins, which carry none, are evaluated once per context and shared.
//
// Refusals are one sentence each. The engine-facing half throws them into JavaScript as a
// ReferenceError: "Error resolving module '<specifier>' from '<base>': <refusal>" and
// "Error loading module '<name>': <refusal>".
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <quickjs.h>

namespace tandril {

// Path inside the plugin folder -> file text, exactly as the load frame carried them.
using PluginFiles = std::map<std::string, std::string>;

// Shared by the runtime and the loader of one context. The runtime replaces `files` only between
// calls into JavaScript; the loader reads one file at a time.
struct LoaderState {
  PluginFiles files;
  // The glue, the module "tandril": the shipped glue's bytecode (js/bytecode.hpp), or when that is
  // empty a source text, for tests that drive the runtime with a glue of their own. Either outlives
  // every state; a NUL byte follows the text outside the view, as the engine's parser requires.
  std::span<const std::uint8_t> glue_bytecode;
  std::string_view glue_text;
};

// The importing module's name and the specifier written in its `import` -> the module name.
std::expected<std::string, std::string> resolve(std::string_view base, std::string_view specifier);

// Joins a relative specifier to the importing module's name, keeping the base's "?" query (the load
// version). `root_label` names what a climb above the root would leave ("the plugin folder").
std::expected<std::string, std::string> join_path(std::string_view base, std::string_view specifier,
                                                  std::string_view root_label);

// A plugin file's module name -> JavaScript text: JS as is, TypeScript erased, JSON as a module
// with one default export.
std::expected<std::string, std::string> module_source(const PluginFiles& files, std::string_view name);

// TypeScript -> JavaScript with the types replaced by blanks, so lines and columns stay put.
// `path` is only for the refusal's location, "path:line:column": the line and the column are
// 1-based, and the column counts characters (Unicode code points) from the line's start, a tab as
// one. Text nesting deeper than the stripper can safely parse is refused (runtime/typescript.hpp).
std::expected<std::string, std::string> erase_types(std::string_view path, std::string_view text);

// The module name of a plugin file for the load with this counter: "main.js" and 1 -> "main.js?v=1".
std::string versioned_name(std::string_view path, std::uint64_t load_counter);

// The load counter in a plugin file's module name ("main.js?v=3" -> 3); nothing for the glue and the
// built-in modules, whose names carry no counter.
std::optional<std::uint64_t> load_version(std::string_view module_name);

// The engine's module loader: the module compiled (not evaluated), or nullptr with an exception
// pending (a refusal as the ReferenceError above, or the engine's own error such as a SyntaxError).
JSModuleDef* load_module(JSContext* ctx, LoaderState& state, const char* name);

// Installs `resolve` as the engine's module-name normaliser and `load_module` as its loader. The
// state must outlive the engine runtime.
void install_loader(JSRuntime* runtime, LoaderState* state);

// Evaluating a module the runtime holds the source of (the entry, the settings view), in three
// explicit steps, so that a module waiting at its top level is seen and not waited for.
//
// Step 1: compile `source` as module `name` (strict, not evaluated). Its static imports are
// resolved and loaded through the loader during this step. nullptr: the engine's exception is
// pending. The context keeps the module; the pointer stays valid while the context lives.
JSModuleDef* compile_module(JSContext* ctx, std::string_view name, std::string_view source);

// Step 2: link and evaluate. The evaluation's promise (the caller frees it), or JS_EXCEPTION with
// the exception pending. Runs no pending jobs beyond what evaluation itself does.
JSValue evaluate_module(JSContext* ctx, JSModuleDef* module);

// Step 3: the promise's state, read without running any job.
enum class Evaluation { pending, fulfilled, rejected };
Evaluation evaluation_state(JSContext* ctx, JSValueConst promise);

// The namespace object of an evaluated module (a new reference, or JS_EXCEPTION):
// JS_GetModuleNamespace(ctx, module).

}  // namespace tandril

// The generated table of built-in modules: its order, which modules are public, and their texts.
#include <gtest/gtest.h>
#include <quickjs.h>
#include <simdjson.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "builtins/builtins.hpp"
#include "runtime/engine.hpp"
#include "runtime/loader.hpp"

namespace tandril {
namespace {

// The effect modules the generator bundles, from the list it reads.
std::vector<std::string> effect_modules() {
  // TANDRIL_SOURCE_DIR is a path supplied at compile time, so the test reads the generator's own
  // list.
  std::ifstream file(TANDRIL_SOURCE_DIR "/sandbox/builtins/effect_modules.json");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  // A file that will not parse, or that is not an array, gives no names. The 142-name check below
  // then fails.
  if (parser.parse(text).get_array().get(list)) return names;
  for (auto element : list) {
    std::string_view name;
    // Elements that are not strings are skipped.
    if (element.get_string().get(name) == simdjson::SUCCESS) names.emplace_back(name);
  }
  return names;
}

std::set<std::string> expected_public() {
  // Four fixed public names, plus each listed effect module under "effect/".
  std::set<std::string> names = {"tandril/effect", "tandril/effect/testing", "tandril/services", "zod"};
  for (const auto& module : effect_modules()) names.insert("effect/" + module);
  return names;
}

TEST(Builtins, TableIsSortedByNameInByteOrderWithoutDuplicates) {
  const auto table = builtin_modules();
  ASSERT_FALSE(table.empty());
  // std::string_view compares as unsigned bytes, which is the order the lookup relies on.
  for (size_t i = 1; i < table.size(); ++i) {
    // Strictly increasing neighbours prove both the order and the absence of duplicates.
    EXPECT_LT(table[i - 1].name, table[i].name) << "at " << i;
  }
}

TEST(Builtins, PublicEntriesAreExactlyTheImportableModules) {
  const auto wanted = expected_public();
  // The four fixed names do not start with "effect/", so 142 means the list contributes 138
  // distinct modules.
  ASSERT_EQ(wanted.size(), 142u);
  std::set<std::string> found;
  for (const auto& module : builtin_modules()) {
    if (module.is_public) found.insert(std::string(module.name));
  }
  EXPECT_EQ(found, wanted);
  // A bare "effect" is not a module; only the "effect/..." entries are.
  EXPECT_EQ(find_builtin_module("effect"), nullptr) << "there is no effect barrel";
}

TEST(Builtins, InternalChunksArePrivateAndNamedAsTheirFiles) {
  // A chunk name is "effect/chunk-", eight uppercase letters or digits, and ".js".
  const std::regex chunk_name("effect/chunk-[A-Z0-9]{8}\\.js");
  size_t chunks = 0;
  for (const auto& module : builtin_modules()) {
    if (module.is_public) continue;
    ++chunks;
    EXPECT_TRUE(std::regex_match(std::string(module.name), chunk_name)) << module.name;
    EXPECT_EQ(module.file_name, module.name);
  }
  // 99 private chunks plus 142 public modules gives 241 entries in the table.
  EXPECT_EQ(chunks, 99u);
  EXPECT_EQ(builtin_modules().size(), 142u + chunks);
}

TEST(Builtins, FileNamesCarryTheExtensionTheLoaderReads) {
  struct Case {
    std::string_view name, file_name;
  };
  const Case cases[] = {
      {"tandril/effect", "tandril/effect.ts"},     {"tandril/effect/testing", "tandril/effect/testing.ts"},
      {"tandril/services", "tandril/services.ts"}, {"zod", "zod.js"},
      {"effect/Effect", "effect/Effect.js"},       {"effect/Schema", "effect/Schema.js"},
  };
  for (const auto& [name, file_name] : cases) {
    const BuiltinModule* module = find_builtin_module(name);
    ASSERT_NE(module, nullptr) << name;
    EXPECT_EQ(module->name, name);
    EXPECT_EQ(module->file_name, file_name);
    // Reads the byte just past the text, which must be a NUL.
    EXPECT_EQ(module->text.data()[module->text.size()], '\0') << name;
  }
}

TEST(Builtins, LookupFindsEveryEntryAndNothingElse) {
  for (const auto& module : builtin_modules()) {
    EXPECT_EQ(find_builtin_module(module.name), &module) << module.name;
  }
  // Each name here is near a real one but must not match: empty, a bare prefix, a file name with
  // its extension, the wrong case, a subpath, or a character after every letter.
  for (std::string_view absent :
       {"", "effect/", "effect/Effect.js", "Zod", "zod/v4", "tandril", "tandril/effect.ts", "effect/chunk-", "~"}) {
    EXPECT_EQ(find_builtin_module(absent), nullptr) << absent;
  }
}

// The library texts are whole ES modules, and every chunk they name by a relative path is in the table
// under the name that path resolves to from inside "effect/".
TEST(Builtins, LibraryImportsOfChunksNameEntriesOfTheTable) {
  constexpr std::string_view prefix = "\"./chunk-";
  // "chunk-" (6) + eight characters + ".js" (3) = 17.
  constexpr size_t chunk_file_size = std::string_view("chunk-24JE6KW5.js").size();
  size_t imports = 0;
  for (const auto& module : builtin_modules()) {
    if (!module.name.starts_with("effect/")) continue;
    // Searching again from at + 1 visits every occurrence of the prefix in the text.
    for (size_t at = module.text.find(prefix); at != std::string_view::npos; at = module.text.find(prefix, at + 1)) {
      // at + 3 skips the quote, the dot and the slash, so the 17 characters read are the chunk's
      // file name, such as "chunk-XXXXXXXX.js".
      const std::string chunk(module.text.substr(at + 3, chunk_file_size));
      const BuiltinModule* target = find_builtin_module("effect/" + chunk);
      ASSERT_NE(target, nullptr) << module.name << " imports " << chunk;
      EXPECT_FALSE(target->is_public);
      ++imports;
    }
  }
  EXPECT_GT(imports, 0u);
  const BuiltinModule* effect = find_builtin_module("effect/Effect");
  ASSERT_NE(effect, nullptr);
  EXPECT_NE(effect->text.find("export {"), std::string_view::npos);
  const BuiltinModule* zod = find_builtin_module("zod");
  ASSERT_NE(zod, nullptr);
  EXPECT_EQ(zod->text.find("import "), std::string_view::npos) << "zod is one self-contained module";
  EXPECT_NE(zod->text.find("safeParse"), std::string_view::npos);
  EXPECT_NE(zod->text.find("toJSONSchema"), std::string_view::npos);
}

// The modules run in the engine through the loader that serves them to plugins: every library module
// links and evaluates, its relative imports resolved from inside the table.
TEST(Builtins, EveryLibraryModuleEvaluatesInTheEngine) {
  std::string main = "const loaded = [];\n";
  size_t index = 0;
  for (const auto& module : builtin_modules()) {
    if (!module.is_public || module.file_name.ends_with(".ts")) continue;
    main += "import * as m" + std::to_string(index) + " from \"" + std::string(module.name) + "\";\n";
    main += "loaded.push(m" + std::to_string(index++) + ");\n";
  }
  main += R"js(
import * as Effect from "effect/Effect";
import { z } from "zod";
globalThis.result = [
  loaded.length,
  Effect.runSync(Effect.succeed(20).pipe(Effect.map((n) => n + 1))),
  z.object({ a: z.string() }).safeParse({ a: "x" }).success,
  z.toJSONSchema(z.string()).type,
].join(" ");
)js";

  auto made = engine::Engine::create();
  ASSERT_TRUE(made) << made.error();
  engine::Engine& js = **made;
  LoaderState loader;
  install_loader(js.runtime(), &loader);
  JSContext* context = js.context();
  // effect makes encoders while its modules evaluate; in a plugin the glue has installed the real ones.
  constexpr std::string_view web_globals =
      "globalThis.TextEncoder = class { encode() { return new Uint8Array(0); } };\n"
      "globalThis.TextDecoder = class { decode() { return ''; } };\n";
  JS_FreeValue(context,
               JS_Eval(context, web_globals.data(), web_globals.size(), "web-globals.js", JS_EVAL_TYPE_GLOBAL));
  JSModuleDef* module = compile_module(context, "main.js", main);
  ASSERT_NE(module, nullptr) << engine::take_pending_exception(context);
  // Evaluating the module gives a promise; it settles only once the jobs are drained.
  engine::Value promise(context, evaluate_module(context, module));
  ASSERT_FALSE(promise.is_exception()) << engine::take_pending_exception(context);
  {
    engine::Entry entry(js);
    entry.drain();
    EXPECT_EQ(entry.finish(), engine::Exceeded::none);
  }
  // A rejection is reported with the thrown reason rather than just a state mismatch.
  if (evaluation_state(context, promise.get()) == Evaluation::rejected) {
    engine::Value reason(context, JS_PromiseResult(context, promise.get()));
    FAIL() << engine::describe_thrown(context, reason.get());
  }
  ASSERT_EQ(evaluation_state(context, promise.get()), Evaluation::fulfilled);

  engine::Value global(context, JS_GetGlobalObject(context));
  engine::Value result(context, JS_GetPropertyStr(context, global.get(), "result"));
  // 139 modules loaded, 20 + 1 = 21 through Effect.map, safeParse succeeds, and the JSON schema of
  // a string has type "string".
  EXPECT_EQ(engine::to_string(context, result.get()), "139 21 true string");
}

}  // namespace
}  // namespace tandril

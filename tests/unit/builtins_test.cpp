// The generated table of built-in modules: its order, which modules are public, and their texts.
#include <gtest/gtest.h>
#include <quickjs.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "builtins/builtins.hpp"

namespace tandril {
namespace {

const std::vector<std::string> effect_modules = {
    "Arbitrary", "Array", "BigDecimal", "BigInt", "Boolean", "Brand", "ByteSize", "Cache", "Cause", "Channel",
    "ChannelSchema", "Chunk", "Clock", "Combiner", "Config", "ConfigProvider", "Console", "Context", "Cron", "Crypto",
    "Data", "DateTime", "Deferred", "Differ", "Duration", "Effect", "Effectable", "Equal", "Equivalence",
    "ErrorReporter", "ExecutionPlan", "Exit", "Fiber", "FiberHandle", "FiberMap", "FiberSet", "FileSystem", "Filter",
    "Formatter", "Function", "Graph", "HKT", "Hash", "HashMap", "HashRing", "HashSet", "Inspectable", "Iterable",
    "JsonPatch", "JsonPointer", "JsonSchema", "Latch", "Layer", "LayerMap", "LayerRef", "LogLevel", "Logger",
    "ManagedRuntime", "Match", "Metric", "MutableHashMap", "MutableHashSet", "MutableList", "MutableRef", "Newtype",
    "NonEmptyIterable", "Number", "Optic", "Option", "Order", "Ordering", "PartitionedSemaphore", "Path", "Pipeable",
    "PlatformError", "Pool", "Predicate", "PrimaryKey", "PubSub", "Pull", "Queue", "Random", "RcMap", "RcRef",
    "Record", "Redactable", "Redacted", "Reducer", "Ref", "References", "RegExp", "Request", "RequestResolver",
    "Resource", "Result", "Runtime", "Schedule", "Scheduler", "Schema", "SchemaAST", "SchemaGetter", "SchemaIssue",
    "SchemaParser", "SchemaRepresentation", "SchemaTransformation", "Scope", "ScopedCache", "ScopedRef", "Semaphore",
    "Sink", "StandardSchema", "Stdio", "Stream", "String", "Struct", "SubscriptionRef", "Symbol", "SynchronizedRef",
    "Take", "Terminal", "Tracer", "Trie", "Tuple", "TxChunk", "TxDeferred", "TxHashMap", "TxHashSet",
    "TxPriorityQueue", "TxPubSub", "TxQueue", "TxReentrantLock", "TxRef", "TxSemaphore", "TxSubscriptionRef", "Types",
    "UndefinedOr", "Unify", "Utils",
};

std::set<std::string> expected_public() {
  std::set<std::string> names = {"tandril/effect", "tandril/effect/testing", "tandril/services", "zod"};
  for (const auto& module : effect_modules) names.insert("effect/" + module);
  return names;
}

TEST(Builtins, TableIsSortedByNameInByteOrderWithoutDuplicates) {
  const auto table = builtin_modules();
  ASSERT_FALSE(table.empty());
  // std::string_view compares as unsigned bytes, which is the order the lookup relies on.
  for (size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1].name, table[i].name) << "at " << i;
  }
}

TEST(Builtins, PublicEntriesAreExactlyTheImportableModules) {
  const auto wanted = expected_public();
  ASSERT_EQ(wanted.size(), 142u);
  std::set<std::string> found;
  for (const auto& module : builtin_modules()) {
    if (module.is_public) found.insert(std::string(module.name));
  }
  EXPECT_EQ(found, wanted);
  EXPECT_EQ(find_builtin_module("effect"), nullptr) << "there is no effect barrel";
}

TEST(Builtins, InternalChunksArePrivateAndNamedAsTheirFiles) {
  const std::regex chunk_name("effect/chunk-[A-Z0-9]{8}\\.js");
  size_t chunks = 0;
  for (const auto& module : builtin_modules()) {
    if (module.is_public) continue;
    ++chunks;
    EXPECT_TRUE(std::regex_match(std::string(module.name), chunk_name)) << module.name;
    EXPECT_EQ(module.file_name, module.name);
  }
  EXPECT_EQ(chunks, 99u);
  EXPECT_EQ(builtin_modules().size(), 142u + chunks);
}

TEST(Builtins, FileNamesCarryTheExtensionTheLoaderReads) {
  struct Case {
    std::string_view name, file_name;
  };
  const Case cases[] = {
      {"tandril/effect", "tandril/effect.ts"},
      {"tandril/effect/testing", "tandril/effect/testing.ts"},
      {"tandril/services", "tandril/services.ts"},
      {"zod", "zod.js"},
      {"effect/Effect", "effect/Effect.js"},
      {"effect/Schema", "effect/Schema.js"},
  };
  for (const auto& [name, file_name] : cases) {
    const BuiltinModule* module = find_builtin_module(name);
    ASSERT_NE(module, nullptr) << name;
    EXPECT_EQ(module->name, name);
    EXPECT_EQ(module->file_name, file_name);
    EXPECT_EQ(module->text.data()[module->text.size()], '\0') << name;
  }
}

TEST(Builtins, LookupFindsEveryEntryAndNothingElse) {
  for (const auto& module : builtin_modules()) {
    EXPECT_EQ(find_builtin_module(module.name), &module) << module.name;
  }
  for (std::string_view absent : {"", "effect/", "effect/Effect.js", "Zod", "zod/v4", "tandril", "tandril/effect.ts",
                                  "effect/chunk-", "~"}) {
    EXPECT_EQ(find_builtin_module(absent), nullptr) << absent;
  }
}

// The library texts are whole ES modules, and every chunk they name by a relative path is in the table
// under the name that path resolves to from inside "effect/".
TEST(Builtins, LibraryImportsOfChunksNameEntriesOfTheTable) {
  constexpr std::string_view prefix = "\"./chunk-";
  constexpr size_t chunk_file_size = std::string_view("chunk-24JE6KW5.js").size();
  size_t imports = 0;
  for (const auto& module : builtin_modules()) {
    if (!module.name.starts_with("effect/")) continue;
    for (size_t at = module.text.find(prefix); at != std::string_view::npos; at = module.text.find(prefix, at + 1)) {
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

// The texts run in the engine that serves them: every library module links and evaluates, with relative
// imports from inside the table resolved as the loader resolves them.
namespace engine {

std::string join(std::string_view base, std::string_view specifier) {
  std::vector<std::string> segments;
  for (size_t start = 0, slash; (slash = base.find('/', start)) != std::string_view::npos; start = slash + 1) {
    segments.emplace_back(base.substr(start, slash - start));
  }
  for (size_t start = 0; start <= specifier.size();) {
    size_t slash = specifier.find('/', start);
    if (slash == std::string_view::npos) slash = specifier.size();
    const auto piece = specifier.substr(start, slash - start);
    if (piece == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!piece.empty() && piece != ".") {
      segments.emplace_back(piece);
    }
    start = slash + 1;
  }
  std::string joined;
  for (const auto& segment : segments) joined += (joined.empty() ? "" : "/") + segment;
  return joined;
}

char* normalize(JSContext* context, const char* base, const char* specifier, void*) {
  std::string name = specifier;
  if (name.starts_with("./") || name.starts_with("../")) {
    name = join(base, name);
    if (!find_builtin_module(name) && name.find('.') != std::string::npos) {
      const std::string shorter = name.substr(0, name.rfind('.'));
      if (find_builtin_module(shorter)) name = shorter;
    }
  }
  return js_strdup(context, name.c_str());
}

JSModuleDef* load(JSContext* context, const char* name, void*) {
  const BuiltinModule* module = find_builtin_module(name);
  if (!module) {
    JS_ThrowReferenceError(context, "no built-in module %s", name);
    return nullptr;
  }
  const std::string text(module->text);
  JSValue compiled = JS_Eval(context, text.c_str(), text.size(), name, JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(compiled)) return nullptr;
  auto* definition = static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(compiled));
  JS_FreeValue(context, compiled);
  return definition;
}

std::string error_text(JSContext* context) {
  JSValue exception = JS_GetException(context);
  const char* text = JS_ToCString(context, exception);
  std::string out = text ? text : "(unprintable)";
  JS_FreeCString(context, text);
  JS_FreeValue(context, exception);
  return out;
}

}  // namespace engine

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

  JSRuntime* runtime = JS_NewRuntime();
  JS_SetModuleLoaderFunc(runtime, engine::normalize, engine::load, nullptr);
  JSContext* context = JS_NewContext(runtime);
  // effect makes encoders while its modules evaluate; in a plugin the glue has installed the real ones.
  constexpr std::string_view web_globals =
      "globalThis.TextEncoder = class { encode() { return new Uint8Array(0); } };\n"
      "globalThis.TextDecoder = class { decode() { return ''; } };\n";
  JS_FreeValue(context, JS_Eval(context, web_globals.data(), web_globals.size(), "web-globals.js", JS_EVAL_TYPE_GLOBAL));
  JSValue evaluated = JS_Eval(context, main.c_str(), main.size(), "main.js", JS_EVAL_TYPE_MODULE);
  std::string failure = JS_IsException(evaluated) ? engine::error_text(context) : "";
  JSContext* job_context = nullptr;
  while (failure.empty() && JS_ExecutePendingJob(runtime, &job_context) > 0) {
  }
  if (failure.empty() && JS_PromiseState(context, evaluated) == JS_PROMISE_REJECTED) {
    JSValue reason = JS_PromiseResult(context, evaluated);
    const char* text = JS_ToCString(context, reason);
    failure = text ? text : "(unprintable)";
    JS_FreeCString(context, text);
    JS_FreeValue(context, reason);
  }
  const auto state = JS_PromiseState(context, evaluated);
  JS_FreeValue(context, evaluated);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(state, JS_PROMISE_FULFILLED);

  JSValue global = JS_GetGlobalObject(context);
  JSValue result = JS_GetPropertyStr(context, global, "result");
  const char* text = JS_ToCString(context, result);
  EXPECT_STREQ(text, "139 21 true string");
  JS_FreeCString(context, text);
  JS_FreeValue(context, result);
  JS_FreeValue(context, global);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
}

}  // namespace
}  // namespace tandril

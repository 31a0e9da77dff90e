// The module loader: resolution and joining as pure functions, the sources it makes of plugin files,
// TypeScript erasure and its refusals, and the loader installed on a bare engine.
#include <gtest/gtest.h>
#include <quickjs.h>

#include <string>
#include <vector>

#include "builtins/builtins.hpp"
#include "runtime/loader.hpp"
#include "runtime/typescript.hpp"

namespace tandril {
namespace {

// The tail shared by every refusal of TypeScript that cannot be erased; the expected texts put the
// location and the construct before it.
constexpr const char* kErasable =
    "a plugin runs TypeScript whose types can be erased, so enums, namespaces with code, parameter "
    "properties, `import x = require()` and decorators cannot be used";

// Begins right after the refused specifier, so the expected texts are built as "! `" + specifier +
// kNeither, with the specifier's closing backtick held in this text.
constexpr const char* kNeither =
    "` is neither a file of the plugin nor a built-in module: a plugin imports the built-ins \"tandril\", "
    "\"tandril/effect\", \"tandril/services\", \"zod\" and \"effect/<Module>\", and its own files by a path that "
    "starts with ./ or ../";

// Flattens a result into one comparable string, "= " before a value and "! " before an error, so a
// success never equals a failure with the same text.
std::string outcome(const std::expected<std::string, std::string>& result) {
  return result ? "= " + *result : "! " + result.error();
}

// Any internal module of the effect bundle, and a public module that imports it.
const BuiltinModule& some_chunk() {
  // The first entry whose is_public flag is false; with none in the table it throws, so the tests
  // that use it fail instead of working on an empty name.
  for (const BuiltinModule& entry : builtin_modules()) {
    if (!entry.is_public) return entry;
  }
  throw std::logic_error("the table has no internal module");
}

// --- join_path and resolve ------------------------------------------------------------------

TEST(LoaderJoinPath, JoinsSegmentsAndKeepsTheQuery) {
  struct Case {
    const char* base;
    const char* specifier;
    const char* expected;
  };
  // The base's folder is the start: for "src/ui/view.ts?v=2" + "../lib/a.ts" the folder src/ui
  // goes up to src, lib/a.ts is added, and the base's query "?v=2" is put back on the result.
  const Case cases[] = {
      {"src/ui/view.ts?v=2", "../lib/a.ts", "= src/lib/a.ts?v=2"},
      {"main.js?v=1", "./x.js", "= x.js?v=1"},
      {"main.js?v=1", "../x.js", "! `../x.js` leaves the plugin folder"},
      {"effect/Array", "./chunk-24JE6KW5.js", "= effect/chunk-24JE6KW5.js"},
      // Empty and "." pieces vanish; ".." may come back down into the folder.
      {"a/b.js?v=7", ".//./c/../d.js", "= a/d.js?v=7"},
      {"a/b/c.js?v=1", "../../x.js", "= x.js?v=1"},
      {"a/b/c.js?v=1", "../../../x.js", "! `../../../x.js` leaves the plugin folder"},
      // Only the first "?" splits the base.
      {"m.js?v=1?x", "./n.js", "= n.js?v=1?x"},
      {"m.js", "./n.js", "= n.js"},
  };
  for (const Case& c : cases) {
    // The third argument names the root in the refusal, which is why the failing cases read
    // "leaves the plugin folder".
    EXPECT_EQ(outcome(join_path(c.base, c.specifier, "the plugin folder")), c.expected)
        << c.base << " + " << c.specifier;
  }
}

TEST(LoaderResolve, PluginFilesTandrilAndPublicBuiltins) {
  struct Case {
    const char* base;
    const char* specifier;
    std::string expected;
  };
  const std::string chunk(some_chunk().name);
  // Relative specifiers join against the importing file; bare names are taken only for tandril and
  // its subpaths, zod, and effect/<Module> names that exist in the table, matched with their case;
  // the effect barrel has its own refusal, and internal chunks, bare or absolute paths and unknown
  // packages all get kNeither.
  const Case cases[] = {
      {"main.ts?v=1", "./util.ts", "= util.ts?v=1"},
      {"src/a.js?v=3", "../data.json", "= data.json?v=3"},
      {"main.js?v=1", "../up.js", "! `../up.js` leaves the plugin folder"},
      {"main.js?v=1", "tandril", "= tandril"},
      {"main.js?v=1", "effect/Effect", "= effect/Effect"},
      {"main.js?v=1", "zod", "= zod"},
      {"main.js?v=1", "tandril/effect/testing", "= tandril/effect/testing"},
      {"main.js?v=1", "effect",
       "! the `effect` barrel is not built in, it would load every module: import the modules you use, as "
       "`effect/Effect`, `effect/Schema`, `effect/Stream`"},
      {"main.js?v=1", chunk.c_str(), "! `" + chunk + kNeither},
      {"main.js?v=1", "src/util.js", std::string("! `src/util.js") + kNeither},
      {"main.js?v=1", "/src/util.js", std::string("! `/src/util.js") + kNeither},
      {"main.js?v=1", "lodash", std::string("! `lodash") + kNeither},
      {"main.js?v=1", "effect/effect", std::string("! `effect/effect") + kNeither},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(resolve(c.base, c.specifier)), c.expected) << c.base << " + " << c.specifier;
  }
}

TEST(LoaderResolve, RelativeImportsBetweenBuiltins) {
  // Between built-ins, a relative specifier is joined inside the built-in names and the result
  // must be a name in the table.
  const std::string chunk(some_chunk().name);           // "effect/chunk-XXXXXXXX.js"
  const std::string relative = "./" + chunk.substr(7);  // "./chunk-XXXXXXXX.js"
  EXPECT_EQ(outcome(resolve("effect/Array", relative)), "= " + chunk);
  EXPECT_EQ(outcome(resolve(chunk, "./Effect.js")), "= effect/Effect");  // cut before the last "."
  EXPECT_EQ(outcome(resolve(chunk, "./Effect")), "= effect/Effect");
  // From tandril/effect/testing the folder is tandril/effect; ".." goes up to tandril and "effect"
  // is added, giving tandril/effect.
  EXPECT_EQ(outcome(resolve("tandril/effect/testing", "../effect")), "= tandril/effect");
  EXPECT_EQ(outcome(resolve("effect/Array", "./Nope.js")), "! the built-in module effect/Array has no `./Nope.js`");
  // Leaving the built-ins names a different root than a plugin file does, "the built-in modules".
  EXPECT_EQ(outcome(resolve("effect/Array", "../../x.js")), "! `../../x.js` leaves the built-in modules");
  EXPECT_EQ(outcome(resolve("zod", "./x.js")), "! the built-in module zod has no `./x.js`");
}

// --- module_source ------------------------------------------------------------------------------

TEST(LoaderModuleSource, ServesEachKindAndRefusesTheRest) {
  // The files are keyed by their plain names, without "./" and without a version query.
  const PluginFiles files{
      {"main.js", "export const a = 1;"},
      {"lib/m.mjs", "export const m = 2;"},
      {"data.json", "{\"b\": 1, \"a\": [true]}"},
      {"util.ts", "export const n: number = 3;"},
      {"view.tsx", "export const v = <div/>;"},
      {"old.cjs", "module.exports = 1;"},
      {"bad.json", "{\"a\": }"},
      {"Upper.JS", "export {};"},
      {"enum.ts", "export enum E { A }"},
  };
  struct Case {
    const char* name;
    std::string expected;
  };
  // The extension is matched with its case, so Upper.JS is refused; a declaration file is refused
  // by its name before any lookup, as types.d.ts is not among the files; in util.ts ": number" (8
  // bytes) is blanked and the existing space stays, leaving nine spaces; JSON errors give a
  // 1-based line and column, so the '}' at byte 6 of bad.json is column 7.
  const Case cases[] = {
      {"main.js?v=1", "= export const a = 1;"},
      {"lib/m.mjs?v=1", "= export const m = 2;"},
      {"data.json?v=4", "= export default {\"b\":1,\"a\":[true]};"},
      {"util.ts?v=1", "= export const n         = 3;"},
      {"types.d.ts?v=1",
       "! types.d.ts is a declaration file: it has types and no code, so it is imported with `import type`"},
      {"x.d.mts?v=1",
       "! x.d.mts is a declaration file: it has types and no code, so it is imported with `import type`"},
      {"missing.js?v=1", "! the plugin has no file missing.js"},
      {"./main.js?v=1", "! the plugin has no file ./main.js"},
      {"view.tsx?v=1", "! view.tsx cannot be imported: only .js, .mjs, .ts, .mts and .json files can"},
      {"old.cjs?v=1", "! old.cjs cannot be imported: only .js, .mjs, .ts, .mts and .json files can"},
      {"Upper.JS?v=1", "! Upper.JS cannot be imported: only .js, .mjs, .ts, .mts and .json files can"},
      {"bad.json?v=1", "! bad.json is not valid JSON: expected a value at line 1 column 7"},
      {"enum.ts?v=1", std::string("! enum.ts:1:8: TypeScript enum is not supported in strip-only mode: ") + kErasable},
  };
  // module_source is given the versioned name, as the loader passes it, and the query is dropped
  // for the lookup.
  for (const Case& c : cases) EXPECT_EQ(outcome(module_source(files, c.name)), c.expected) << c.name;
}

TEST(LoaderModuleSource, JsonIsRewrittenCompactAndExact) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // Numbers and strings keep their exact text; whitespace between tokens goes.
      {" [ 1.50 , -0, 1e400, 123456789012345678901234567890 ]\n",
       "= export default [1.50,-0,1e400,123456789012345678901234567890];"},
      {"{ \"s\" : \"a \\\"q\\\" \\u00e9 \\/ b\" }", "= export default {\"s\":\"a \\\"q\\\" \\u00e9 \\/ b\"};"},
      {"{\"a\":{},\"b\":[],\"c\":[{}, [[]]]}", "= export default {\"a\":{},\"b\":[],\"c\":[{},[[]]]};"},
      {"\"text\"", "= export default \"text\";"},
      {"null", "= export default null;"},
      // A "__proto__" member must stay a member, however its name is spelled.
      {"{\"__proto__\": 1, \"\\u005f_proto__\": 2}", "= export default {[\"__proto__\"]:1,[\"\\u005f_proto__\"]:2};"},
      {"", "! d.json is not valid JSON: the text ends where a value should be at line 1 column 1"},
      {"[1,]", "! d.json is not valid JSON: expected a value at line 1 column 4"},
      {"[1 2]", "! d.json is not valid JSON: expected ',' or ']' at line 1 column 4"},
      {"{\"a\" 1}", "! d.json is not valid JSON: expected ':' after a member name at line 1 column 6"},
      {"{a: 1}", "! d.json is not valid JSON: expected a member name in quotes at line 1 column 2"},
      {"[1] x", "! d.json is not valid JSON: unexpected text after the value at line 1 column 5"},
      {"[01]", "! d.json is not valid JSON: expected ',' or ']' at line 1 column 3"},
      {"[1,\r\n2,\r3 x]", "! d.json is not valid JSON: expected ',' or ']' at line 3 column 3"},
      {"[\"a\nb\"]",
       "! d.json is not valid JSON: a control character inside a string must be escaped at line 1 column 4"},
      {"[\"\\x\"]", "! d.json is not valid JSON: an unknown escape in a string at line 1 column 3"},
      {"[\n  {\"a\": tru}]", "! d.json is not valid JSON: expected a value at line 2 column 9"},
      {"[[[", "! d.json is not valid JSON: the text ends where a value should be at line 1 column 4"},
  };
  for (const Case& c : cases) {
    // Each case is a plugin of the single file d.json, imported at version 1.
    EXPECT_EQ(outcome(module_source({{"d.json", c.text}}, "d.json?v=1")), c.expected) << c.text;
  }
}

// --- erase_types --------------------------------------------------------------------------------

TEST(LoaderEraseTypes, KeepsEveryLineAndColumn) {
  // Each line holds a different type form next to code that must survive it.
  const std::string source =
      "import type { T } from \"./types.d.ts\";\n"
      "interface I { a: string }\n"
      "export const x: number = 1, y = x as any, z = x!;\n"
      "export function f<U>(a: U): U { return a satisfies U; }\n"
      "declare const g: I;\n"
      "export let é: T | null = null; const after = 2;\n"
      // Types named with characters of two, three and four bytes: blanked byte for byte.
      "export let b: Straße | 名前 | 𝒳<é> = null; const later = 3;\n";
  // The file name is used only for the location in a refusal.
  auto erased = erase_types("m.ts", source);
  ASSERT_TRUE(erased) << erased.error();
  // Erasure replaces what it removes with blanks of the same byte count, so every offset after it
  // is unchanged; the find checks below rely on that.
  EXPECT_EQ(erased->size(), source.size());
  for (const char* kept : {"export const x", "= 1, y = x", "z = x", "export function f", "(a", "return a",
                           "export let é", "null; const after = 2;", "export let b", "= null; const later = 3;"}) {
    EXPECT_EQ(erased->find(kept), source.find(kept)) << kept;
  }
  for (const char* gone :
       {"import type", "interface", "number", "as any", "x!", "<U>", "satisfies", "declare", "Straße", "名前", "𝒳"}) {
    EXPECT_EQ(erased->find(gone), std::string::npos) << gone;
  }
}

TEST(LoaderEraseTypes, RefusalsNameTheLocation) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // Locations are 1-based; in the héé case "let s = '" is 9 characters, héé 3 more, then "'; "
  // brings enum to column 16, where counting bytes would give 18.
  const Case cases[] = {
      {"let a = 1;\nlet b = 2;\n  enum Color { Red }\n",
       std::string("p/e.ts:3:3: TypeScript enum is not supported in strip-only mode: ") + kErasable},
      {"let a = 1;\n\n\n\n@dec\nclass A {}\n", std::string("p/e.ts:5:1: decorators are not supported: ") + kErasable},
      {"class A {\n  @dec m() {}\n}\n", std::string("p/e.ts:2:3: decorators are not supported: ") + kErasable},
      {"export class A { constructor(private x: number) {} }",
       std::string("p/e.ts:1:38: TypeScript parameter property is not supported in strip-only mode: ") + kErasable},
      {"namespace N { export const x = 1; }",
       std::string("p/e.ts:1:1: TypeScript namespace declaration is not supported in strip-only mode: ") + kErasable},
      {"import fs = require('fs');",
       std::string("p/e.ts:1:1: TypeScript import equals declaration is not supported in strip-only mode: ") +
           kErasable},
      // An ordinary syntax error carries only the transpiler's message.
      {"let x: number = ;", "p/e.ts:1:17: Expression expected"},
      // Columns count characters, not bytes; "\r\n" and a lone "\r" each end one line.
      {"let s = 'héé'; enum E { A }",
       std::string("p/e.ts:1:16: TypeScript enum is not supported in strip-only mode: ") + kErasable},
      {"let a = 1;\r\nlet b = 2;\rconst enum E { A }",
       std::string("p/e.ts:3:1: TypeScript enum is not supported in strip-only mode: ") + kErasable},
      // With no diagnostic, the transpiler's own error follows the bare path.
      {"let bad = '\xff';", "p/e.ts: the text is not UTF-8"},
  };
  // Each case is a refusal, so "! " is added here rather than in the table.
  for (const Case& c : cases) EXPECT_EQ(outcome(erase_types("p/e.ts", c.text)), "! " + c.expected) << c.text;
}

// Every built-in whose file name ends in .ts must erase without a refusal.
TEST(LoaderEraseTypes, TheBuiltinTypeScriptModulesErase) {
  int erased = 0;
  for (const BuiltinModule& entry : builtin_modules()) {
    if (!entry.file_name.ends_with(".ts")) continue;
    auto result = erase_types(entry.file_name, entry.text);
    EXPECT_TRUE(result) << result.error();
    ++erased;
  }
  // The count is fixed, so adding or removing a TypeScript built-in changes this expectation.
  EXPECT_EQ(erased, 3);
}

// Reserves the full size first, as the deep cases repeat a piece hundreds of thousands of times.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The stripper recurses on the native stack once per level: nesting that would overflow it must be
// refused, never end the process, and nothing in strings, comments or regular expressions counts.
TEST(LoaderEraseTypes, DeepNestingIsRefusedNotACrash) {
  // 1000 levels are still accepted: the refusal starts past 1000.
  const std::string fine = "export const x = " + repeat("(", 1000) + "1" + repeat(")", 1000) + ";";
  EXPECT_TRUE(erase_types("n.ts", fine));
  const std::string deep = "let a = 1;\nexport const x = " + repeat("[", 200000) + repeat("]", 200000) + ";";
  EXPECT_EQ(outcome(erase_types("n.ts", deep)), "! n.ts:2:1018: the code nests more than 1000 levels deep");
  // Closers inside strings do not hide the brackets around them.
  const std::string hidden = "export const x = " + repeat("(\")\",", 1001) + "1" + repeat(")", 1001) + ";";
  // nesting_too_deep gives the 0-based byte offset of the bracket that goes past the limit: 17
  // bytes of prefix and 1000 pieces of five bytes, "(\")\",", put the 1001st '(' at 17 + 5000.
  EXPECT_EQ(typescript::nesting_too_deep(hidden), 17 + 1000 * 5);
  // Nor does TypeScript's non-null assertion read as the start of a regular expression.
  const std::string asserted = "let a = 1; export const x = a! / " + repeat("(", 1001) + "1" + repeat(")", 1001) + ";";
  // After "a!" the '/' is a division, so the 1001 parentheses after it are counted and refused.
  EXPECT_TRUE(typescript::nesting_too_deep(asserted));

  // 999 opening brackets, so with the 990 braces around each decoy any of them counted would pass
  // 1000.
  const std::string quoted = repeat("(", 999);
  const std::string decoys[] = {
      "const s = '" + quoted + "', t = \"" + quoted + "\";",
      "// " + quoted + "\n/* " + quoted + " */ export {};",
      "const r = /\\(" + quoted + "[)/]/u; const q = a / 2 / (b);",
      "const t = `" + quoted + "${ `${(1)}` }" + quoted + "`;",
      "function f() { return /" + quoted + "/; }",
  };
  // The decoys hide brackets in both quote kinds, both comment kinds, a regular expression with a
  // '/' inside a class next to divisions, a template with nested substitutions, and a regular
  // expression after return.
  for (const std::string& decoy : decoys) {
    const std::string text = repeat("{", 990) + decoy + repeat("}", 990);
    EXPECT_EQ(typescript::nesting_too_deep(text), std::nullopt) << decoy.substr(0, 40);
  }
  // Chains without brackets recurse too; the stripper's own stack is sized for them.
  for (const std::string& chain :
       {"export const f = " + repeat("a => ", 30000) + "1;", "export const x = " + repeat("!", 100000) + "1;",
        "export const y = " + repeat("a ? b : ", 30000) + "c;",
        "let g: " + repeat("A<", 20000) + "B" + repeat(">", 20000) + ";"}) {
    // Each chain is tens of thousands of levels with no bracket, so it passes nesting_too_deep and
    // must not overflow the stripper's stack.
    EXPECT_TRUE(erase_types("c.ts", chain)) << chain.substr(0, 30);
  }
}

// --- The loader on a bare engine ----------------------------------------------------------------

// One engine with the loader installed, and a way to run an entry module the way a load does.
class LoaderEngine : public ::testing::Test {
 protected:
  // The glue counts its own evaluations in glueRuns, so a test can see it ran once across loads.
  void SetUp() override {
    runtime_ = JS_NewRuntime();
    context_ = JS_NewContext(runtime_);
    state_.glue_text = "globalThis.glueRuns = (globalThis.glueRuns ?? 0) + 1; export const glue = {};";
    // The loader keeps a pointer to state_; the fixture frees the runtime in TearDown, before
    // state_ is destroyed.
    install_loader(runtime_, &state_);
  }
  void TearDown() override {
    JS_FreeContext(context_);
    JS_FreeRuntime(runtime_);
  }

  // A load: new files, the next version, the entry compiled, evaluated and its promise read before any
  // job runs. Gives "" or the error's text.
  std::string load(PluginFiles files, const std::string& entry = "main.js") {
    // Replacing the files and raising the counter gives each load new names such as main.js?v=1,
    // then main.js?v=2, so plugin modules are compiled again while built-ins keep their names.
    state_.files = std::move(files);
    ++counter_;
    const std::string name = versioned_name(entry, counter_);
    auto source = module_source(state_.files, name);
    if (!source) return source.error();
    JSModuleDef* module = compile_module(context_, name, *source);
    if (module == nullptr) return take_exception();
    JSValue promise = evaluate_module(context_, module);
    if (JS_IsException(promise)) return take_exception();
    // The state is read before any job runs, so a module that awaits at its top level is seen
    // pending even when it would settle a job later.
    Evaluation state = evaluation_state(context_, promise);
    std::string error;
    if (state == Evaluation::pending) error = "pending";
    if (state == Evaluation::rejected) error = text(JS_PromiseResult(context_, promise));
    JS_FreeValue(context_, promise);
    // Jobs run after the state is read, so catch handlers and later top-level code run before the
    // next eval.
    run_jobs();
    return error;
  }

  // The value of a global expression, as JSON text.
  std::string eval(const std::string& expression) {
    // The value is passed through JSON.stringify, so a result compares as JSON text; a throw comes
    // back prefixed with "threw ".
    const std::string code = "JSON.stringify(" + expression + ")";
    JSValue value = JS_Eval(context_, code.c_str(), code.size(), "<test>", JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(value)) return "threw " + take_exception();
    return text(value);
  }

  void run_jobs() {
    JSContext* job_context = nullptr;
    // Drains until no job is left or a job fails, for which JS_ExecutePendingJob returns a value
    // not above zero.
    while (JS_ExecutePendingJob(runtime_, &job_context) > 0) {}
  }

  std::string take_exception() { return text(JS_GetException(context_)); }

  // Frees `value`. An Error as "<name>: <message>" through its own toString.
  std::string text(JSValue value) {
    const char* chars = JS_ToCString(context_, value);
    std::string out = chars != nullptr ? chars : "<unprintable>";
    JS_FreeCString(context_, chars);
    JS_FreeValue(context_, value);
    return out;
  }

  JSRuntime* runtime_ = nullptr;
  JSContext* context_ = nullptr;
  LoaderState state_;
  std::uint64_t counter_ = 0;
};

// The with { type: 'json' } import and the plain one of the same file give the same module, so
// typed === data is true.
TEST_F(LoaderEngine, RelativeImportsOfEveryKind) {
  EXPECT_EQ(load({
                {"main.js",
                 "import { a } from './lib/a.mjs';\n"
                 "import { t } from './lib/t.ts';\n"
                 "import { m } from './lib/m.mts';\n"
                 "import data from './data.json';\n"
                 "import typed from './data.json' with { type: 'json' };\n"
                 "globalThis.out = [a, t, m, data, typed === data];\n"},
                {"lib/a.mjs", "import { up } from '../up.js'; export const a = up + 'a';"},
                {"up.js", "export const up = 'u';"},
                {"lib/t.ts", "type N = number;\nexport const t: N = 2;"},
                {"lib/m.mts", "import type { N } from './types.d.ts';\nexport const m = (3 as N);"},
                {"data.json", "{\"b\": 1, \"a\": [true]}"},
            }),
            "");
  EXPECT_EQ(eval("out"), R"(["ua",2,3,{"b":1,"a":[true]},true])");
}

TEST_F(LoaderEngine, RefusalsReachJavaScriptAsReferenceErrors) {
  struct Case {
    const char* entry_text;
    std::string expected;
  };
  const Case cases[] = {
      {"import './missing.js';",
       "ReferenceError: Error loading module 'missing.js?v=1': the plugin has no file missing.js"},
      {"import '../x.js';",
       "ReferenceError: Error resolving module '../x.js' from 'main.js?v=2': `../x.js` leaves the plugin folder"},
      {"import 'effect';",
       "ReferenceError: Error resolving module 'effect' from 'main.js?v=3': the `effect` barrel is not built in, it "
       "would load every module: import the modules you use, as `effect/Effect`, `effect/Schema`, `effect/Stream`"},
      // Longer than the engine's own error helpers would keep.
      {"import 'no-such-package/with/a/rather/long/name';",
       "ReferenceError: Error resolving module 'no-such-package/with/a/rather/long/name' from 'main.js?v=4': "
       "`no-such-package/with/a/rather/long/name" +
           std::string(kNeither)},
      {"import './bad.ts';",
       std::string("ReferenceError: Error loading module 'bad.ts?v=5': bad.ts:2:1: decorators are not supported: ") +
           kErasable},
      {"import './types.d.ts';",
       "ReferenceError: Error loading module 'types.d.ts?v=6': types.d.ts is a declaration file: it has types and no "
       "code, so it is imported with `import type`"},
      // A file that fails to compile fails with the engine's own error.
      {"import './broken.js';", "SyntaxError: unexpected token in expression: ')'"},
  };
  // Every case loads with the same two extra files; the counter rises once per case, so the
  // version in each expected name is the case's place in the list, counted from 1.
  for (const Case& c : cases) {
    EXPECT_EQ(load({{"main.js", c.entry_text}, {"bad.ts", "\n@d class A {}"}, {"broken.js", "let x = );"}}), c.expected)
        << c.entry_text;
  }
}

// A refused dynamic import rejects its promise instead of failing the load, and the catch handlers
// run in the jobs drained at the end of load.
TEST_F(LoaderEngine, ADynamicImportRefusalCanBeCaught) {
  EXPECT_EQ(load({{"main.js",
                   "globalThis.caught = [];\n"
                   "import('./nope.json').catch((e) => caught.push(e.name + ': ' + e.message));\n"
                   "import('nope').catch((e) => caught.push(e.name));\n"}}),
            "");
  EXPECT_EQ(
      eval("caught"),
      R"(["ReferenceError: Error loading module 'nope.json?v=1': the plugin has no file nope.json","ReferenceError"])");
}

// The same files are loaded twice: count.js runs again under a new version, while effect/Function
// and the glue are shared.
TEST_F(LoaderEngine, AReloadGivesFreshPluginModulesAndSharedBuiltins) {
  const PluginFiles files{
      {"main.js",
       "import { n } from './count.js';\n"
       "import * as F from 'effect/Function';\n"
       "import { glue } from 'tandril';\n"
       "(globalThis.seen = globalThis.seen || []).push({ n, F, glue, url: import.meta.url });\n"},
      {"count.js", "globalThis.count = (globalThis.count ?? 0) + 1; export const n = globalThis.count;"},
  };
  ASSERT_EQ(load(files), "");
  ASSERT_EQ(load(files), "");
  EXPECT_EQ(eval("seen.map((s) => s.n)"), "[1,2]");
  EXPECT_EQ(eval("seen[0].F === seen[1].F && typeof seen[0].F.pipe"), R"("function")");
  // The expression yields glueRuns only when both glue namespaces are the same object, and false
  // otherwise.
  EXPECT_EQ(eval("seen[0].glue === seen[1].glue && glueRuns"), "1");
}

TEST_F(LoaderEngine, TheOwnTypeScriptModulesLoad) {
  // effect makes a TextEncoder and a TextDecoder when it loads: a plugin has the glue's, this bare engine stand-ins.
  eval("globalThis.TextEncoder = globalThis.TextDecoder = class {}, 0");
  EXPECT_EQ(load({{"main.ts",
                   "import * as bridge from 'tandril/effect';\n"
                   "import * as testing from 'tandril/effect/testing';\n"
                   "import * as services from 'tandril/services';\n"
                   "import { z } from 'zod';\n"
                   "globalThis.kinds = [bridge, testing, services].map((m) => typeof m) .concat(typeof z.object);\n"}},
                 "main.ts"),
            "");
  EXPECT_EQ(eval("kinds"), R"(["object","object","object","function"])");
}

TEST_F(LoaderEngine, ABuiltinKeepsWorkingOnceItsTopLevelIsFreed) {
  // A built-in's top-level function is freed once it has run. What it made stays: its exports, the variables its
  // functions use, and its namespace, here first asked for by a later load, with a module that links to it then.
  eval("globalThis.TextEncoder = globalThis.TextDecoder = class {}, 0");
  ASSERT_EQ(
      load({{"main.js", "import { runSync, succeed } from 'effect/Effect'; globalThis.one = runSync(succeed(1));"}}),
      "");
  // This second load first asks for the Stream namespace and links a new module to Effect after
  // Effect's top level has run.
  ASSERT_EQ(load({{"main.js",
                   "import * as Effect from 'effect/Effect';\n"
                   "import * as Stream from 'effect/Stream';\n"
                   "const collected = Effect.runSync(Stream.runCollect(Stream.make(1, 2, 3)));\n"
                   "globalThis.both = [one, Array.from(collected), typeof Effect.gen];\n"
                   "try { Effect.runSync(Effect.sync(() => { throw new Error('inside'); })); } catch (e) { "
                   "globalThis.stack = e.stack; }\n"}}),
            "");
  EXPECT_EQ(eval("both"), R"([1,[1,2,3],"function"])");
  // Its functions' positions, read into each function's own block, still name a line and a column in its file.
  EXPECT_EQ(eval(R"(/at runLoop \(effect\/chunk-\w+\.js:\d+:\d+\)/.test(stack))"), "true") << eval("stack");
}

// Every await defers the rest of the top level to a job, and load reads the state before running
// jobs, so a throw after an await is still seen pending while a throw before any await is seen
// rejected.
TEST_F(LoaderEngine, AModuleWaitingAtItsTopLevelIsSeenPending) {
  EXPECT_EQ(load({{"main.js", "await new Promise(() => {});"}}), "pending");
  EXPECT_EQ(load({{"main.js", "await null; throw new Error('late');"}}), "pending");
  EXPECT_EQ(load({{"main.js", "throw new TypeError('early');"}}), "TypeError: early");
}

TEST_F(LoaderEngine, BadFilesFailTheirImportOnly) {
  // 300000 nested arrays pass the loader but exceed the engine's stack when the module is
  // evaluated.
  const std::string deep_json = repeat("[", 300000) + repeat("]", 300000);
  EXPECT_EQ(load({{"main.js", "import d from './deep.json'; globalThis.d = d;"}, {"deep.json", deep_json}}),
            "RangeError: Maximum call stack size exceeded");
  // Imports in a cycle, the file itself included, meet the one module of each name.
  EXPECT_EQ(load({{"main.js",
                   "import * as self from './main.js'; import { two } from './b.js';\n"
                   "export const one = 1; globalThis.cycle = [self.one, two()];"},
                  {"b.js", "import { one } from './main.js'; export const two = () => one + 1;"}}),
            "");
  EXPECT_EQ(eval("cycle"), "[1,2]");
  // A .js file is handed to the engine as it is, so the bad byte gives the engine's SyntaxError;
  // the same byte in a .ts file is caught by erasure and refused by the loader, at version 4 as it
  // is the fourth load.
  EXPECT_EQ(load({{"main.js", "import { x } from './latin1.js'; globalThis.x = x;"},
                  {"latin1.js", "export const x = 'caf\xe9';"}}),
            "SyntaxError: invalid UTF-8 sequence");
  EXPECT_EQ(
      load({{"main.ts", "import { x } from './latin1.ts';"}, {"latin1.ts", "export const x = 'caf\xe9';"}}, "main.ts"),
      "ReferenceError: Error loading module 'latin1.ts?v=4': latin1.ts: the text is not UTF-8");
}

}  // namespace
}  // namespace tandril

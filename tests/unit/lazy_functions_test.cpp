// Functions read from bytecode by JS_ReadObjectLazily have their bodies read on their first call, by
// whichever way they are entered. Nothing of it may show: a script read so behaves as the same script
// read whole, a body read that fails at the memory ceiling throws and leaves the function to a later
// call, and the collector may run over functions whose bodies are still unread.
#include <gtest/gtest.h>
#include <quickjs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tandril_native.h"

namespace tandril {
namespace {

// Every function kind, each defined but not called by the script's top level.
constexpr std::string_view kFixture = R"(
"use strict";
function plain(a, b = 2) { return a + b; }
function* counting(n) { yield n; yield n + 1; }
async function later(x) { await null; return x * 10; }
async function* drip(x) { yield x; await null; yield x + 1; }
class Shape {
  #sides;
  constructor(sides) { this.#sides = sides; }
  get sides() { return this.#sides; }
  static same(a, b) { return #sides in a && a.#sides === b.#sides; }
}
class Square extends Shape { constructor() { super(4); } }
const methods = { scale(k) { return this.base * k; }, base: 3 };
function curry(a) { return function (b) { return (c) => [a, b, c].join(""); }; }
function where() { return new Error("here").stack; }
function rich(n) {
  const pair = (a, b) => `${a}|${b}`;
  const big = 12345678901234567890n;
  const re = /x+y/g;
  return pair("a", n) + ";" + re.source + ";" + (big + 1n) + ";" + ((m) => m * 2)(n);
}
globalThis.fixture = { plain, counting, later, drip, Shape, Square, methods, curry, where, rich };
)";

// What a function shows without being called, read before any call.
constexpr std::string_view kDescribe = R"(
globalThis.described = Object.entries(fixture).map(([key, f]) => typeof f !== "function" ? key :
    [key, f.name, f.length, String(f), Object.getOwnPropertyNames(f), f.prototype && Object.getOwnPropertyNames(f.prototype)]);
)";

// Each kind entered for the first time, each by its own path.
constexpr std::string_view kCall = R"(
const f = fixture;
const out = (globalThis.out = []);
out.push(f.plain(1));
out.push([...f.counting(5)]);
f.later(4).then((v) => out.push(["later", v]));
(async () => { const got = []; for await (const v of f.drip(7)) got.push(v); out.push(["drip", got]); })();
const square = new f.Square();
out.push(square.sides, f.Shape.same(new f.Shape(4), square), Reflect.construct(f.Shape, [3]).sides);
out.push(Reflect.apply(f.methods.scale, f.methods, [2]));
out.push(f.curry("a")("b")("c"));
out.push(f.where().split("\n").slice(0, 1));
out.push(f.rich(1));
)";

using Bytes = std::vector<std::uint8_t>;

Bytes compile_fixture() {
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* context = JS_NewContext(runtime);
  JSValue compiled =
      JS_Eval(context, kFixture.data(), kFixture.size(), "fixture.js", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
  Bytes bytes;
  std::size_t size = 0;
  if (std::uint8_t* written =
          JS_IsException(compiled)
              ? nullptr
              : JS_WriteObject(context, &size, compiled, JS_WRITE_OBJ_BYTECODE | JS_WRITE_OBJ_STRIP_SOURCE)) {
    bytes.assign(written, written + size);
    js_free(context, written);
  }
  JS_FreeValue(context, compiled);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
  return bytes;
}

// The fixture's bytecode, which must outlive every runtime that read it lazily.
const Bytes& fixture_bytecode() {
  static const Bytes bytes = compile_fixture();
  return bytes;
}

class Script {
 public:
  explicit Script(bool lazily) : runtime_(JS_NewRuntime()), context_(JS_NewContext(runtime_)) {
    const Bytes& bytes = fixture_bytecode();
    JSValue read = lazily ? JS_ReadObjectLazily(context_, bytes.data(), bytes.size(), JS_READ_OBJ_BYTECODE)
                          : JS_ReadObject(context_, bytes.data(), bytes.size(), JS_READ_OBJ_BYTECODE);
    ok_ = !JS_IsException(read) && finish(JS_EvalFunction(context_, read));
  }
  ~Script() {
    JS_FreeContext(context_);
    JS_FreeRuntime(runtime_);
  }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  bool ok() const { return ok_; }
  JSRuntime* runtime() const { return runtime_; }

  // Runs `code` and the jobs it queued; false when it threw.
  bool run(std::string_view code) {
    return finish(JS_Eval(context_, code.data(), code.size(), "<test>", JS_EVAL_TYPE_GLOBAL));
  }

  // A global's JSON text.
  std::string json(const char* global) {
    JSValue object = JS_GetGlobalObject(context_);
    JSValue value = JS_GetPropertyStr(context_, object, global);
    JSValue text = JS_JSONStringify(context_, value, JS_UNDEFINED, JS_UNDEFINED);
    const char* chars = JS_ToCString(context_, text);
    std::string out = chars ? chars : "<no text>";
    JS_FreeCString(context_, chars);
    JS_FreeValue(context_, text);
    JS_FreeValue(context_, value);
    JS_FreeValue(context_, object);
    return out;
  }

  // fixture[name], which the caller frees.
  JSValue function(const char* name) {
    JSValue object = JS_GetGlobalObject(context_);
    JSValue fixture = JS_GetPropertyStr(context_, object, "fixture");
    JSValue function = JS_GetPropertyStr(context_, fixture, name);
    JS_FreeValue(context_, fixture);
    JS_FreeValue(context_, object);
    return function;
  }

  // Calls `function` with one number: its result as text, or "threw " and what it threw.
  std::string call(JSValueConst function, int argument) {
    JSValue arg = JS_NewInt32(context_, argument);
    JSValue result = JS_Call(context_, function, JS_UNDEFINED, 1, &arg);
    const bool threw = JS_IsException(result);
    if (threw) result = JS_GetException(context_);
    const char* chars = JS_ToCString(context_, result);
    std::string out = std::string(threw ? "threw " : "") + (chars ? chars : "<no text>");
    JS_FreeCString(context_, chars);
    JS_FreeValue(context_, result);
    return out;
  }

  void free(JSValue value) { JS_FreeValue(context_, value); }

  std::int64_t code_size() {
    JSMemoryUsage usage;
    JS_ComputeMemoryUsage(runtime_, &usage);
    return usage.js_func_code_size;
  }

  std::int64_t allocated() {
    JSMemoryUsage usage;
    JS_ComputeMemoryUsage(runtime_, &usage);
    return usage.malloc_size;
  }

 private:
  bool finish(JSValue value) {
    const bool threw = JS_IsException(value);
    JS_FreeValue(context_, threw ? JS_GetException(context_) : value);
    JSContext* job_context = nullptr;
    while (JS_ExecutePendingJob(runtime_, &job_context) > 0) {}
    return !threw;
  }

  JSRuntime* runtime_;
  JSContext* context_;
  bool ok_ = false;
};

TEST(LazyFunctions, EveryWayInReadsTheBodyAndNothingShowsIt) {
  Script whole(false);
  Script lazy(true);
  ASSERT_TRUE(whole.ok() && lazy.ok());
  // The bodies are not read until called: only the top level's bytecode is there.
  const std::int64_t unread = lazy.code_size();
  EXPECT_LT(unread, whole.code_size());

  ASSERT_TRUE(whole.run(kDescribe) && lazy.run(kDescribe));
  EXPECT_EQ(lazy.json("described"), whole.json("described"));
  // The collector meets the functions before their first call.
  JS_RunGC(lazy.runtime());
  EXPECT_EQ(lazy.code_size(), unread);

  ASSERT_TRUE(whole.run(kCall) && lazy.run(kCall));
  EXPECT_GT(lazy.code_size(), unread);
  const std::string out = lazy.json("out");
  EXPECT_EQ(out, whole.json("out"));
  EXPECT_EQ(out, R"json([3,[5,6],4,true,3,6,"abc",["    at where (fixture.js:16:31)"],)json"
                 R"json("a|1;x+y;12345678901234567891;2",["later",40],["drip",[7,8]]])json");
}

TEST(LazyFunctions, ABodyReadFailingAtTheCeilingThrowsAndALaterCallReadsIt) {
  // Every ceiling from none to enough, a few bytes apart, so that each allocation of the read fails in turn.
  bool failed_while_unread = false;
  for (std::int64_t room = 0;; room += 8) {
    ASSERT_LT(room, 64 * 1024) << "the call never succeeded";
    Script lazy(true);
    ASSERT_TRUE(lazy.ok());
    JSValue rich = lazy.function("rich");
    const std::int64_t unread = lazy.code_size();
    JS_SetMemoryLimit(lazy.runtime(), lazy.allocated() + room);
    const std::string first = lazy.call(rich, 1);
    const bool still_unread = lazy.code_size() == unread;
    JS_SetMemoryLimit(lazy.runtime(), 0);
    const std::string again = first.starts_with("threw") ? lazy.call(rich, 1) : first;
    lazy.free(rich);
    EXPECT_EQ(again, "a|1;x+y;12345678901234567891;2") << "room " << room << ", first call: " << first;
    if (first == again) break;
    failed_while_unread = failed_while_unread || still_unread;
  }
  EXPECT_TRUE(failed_while_unread);
}

}  // namespace
}  // namespace tandril

// The C++ reader of JSON into engine values, against the engine's own JSON.parse: every text must
// make the same value (members, their order and attributes, prototypes, numbers to the sign of zero)
// or throw the same error.
#include "runtime/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/engine.hpp"

namespace tandril {
namespace {

// The models the fixture keeps for its context.
JsonModels* kept_models = nullptr;

// readJson(text, kept): read with the fixture's models when `kept` is true, else with none kept.
JSValue read_json_native(JSContext* context, JSValueConst, int, JSValueConst* argv) {
  std::size_t size = 0;
  const char* chars = JS_ToCStringLen(context, &size, argv[0]);
  if (chars == nullptr) return JS_EXCEPTION;
  JsonModels* models = JS_ToBool(context, argv[1]) ? kept_models : nullptr;
  JSValue value = read_json(context, std::string_view(chars, size), models);
  JS_FreeCString(context, chars);
  return value;
}

// Both readers' values described member by member; a setter on Object.prototype that throws shows a
// member that was set rather than defined.
constexpr const char* kHarness = R"js(
Object.defineProperty(Object.prototype, "trap", { set() { throw new Error("a member was set"); } });
globalThis.describe = (value) => {
  if (typeof value === "number") return Object.is(value, -0) ? "-0" : String(value);
  if (typeof value === "string") return "s" + JSON.stringify(value);
  if (value === null || typeof value !== "object") return String(value);
  const kind = Array.isArray(value) ? "list" : "record";
  const proto = Object.getPrototypeOf(value) === (Array.isArray(value) ? Array.prototype : Object.prototype);
  const members = Reflect.ownKeys(value).map((key) => {
    const d = Object.getOwnPropertyDescriptor(value, key);
    const flags = (d.writable ? "w" : "") + (d.enumerable ? "e" : "") + (d.configurable ? "c" : "");
    return JSON.stringify(key) + flags + ":" + (key === "length" ? d.value : describe(d.value));
  });
  return kind + (proto ? "" : "(other prototype)") + "{" + members.join(",") + "}";
};
globalThis.outcome = (read, text) => {
  try { return describe(read(text)); } catch (e) { return "throws " + e.name + ": " + e.message; }
};
)js";

class JsonReader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = engine::Engine::create();
    ASSERT_TRUE(made) << made.error();
    engine_ = std::move(*made);
    JSContext* context = engine_->context();
    engine::Value global(context, JS_GetGlobalObject(context));
    models_ = std::make_unique<JsonModels>(context);
    kept_models = models_.get();
    JS_SetPropertyStr(context, global.get(), "readJson", JS_NewCFunction(context, read_json_native, "readJson", 2));
    engine::Value ran(context, JS_Eval(context, kHarness, std::strlen(kHarness), "<harness>", JS_EVAL_TYPE_GLOBAL));
    ASSERT_FALSE(ran.is_exception()) << engine::take_pending_exception(context);
  }
  void TearDown() override {
    models_.reset();
    engine_.reset();
  }

  std::string outcome(const char* reader, const std::string& text) {
    JSContext* context = engine_->context();
    engine::Value global(context, JS_GetGlobalObject(context));
    engine::Value function(context, JS_GetPropertyStr(context, global.get(), "outcome"));
    engine::Value read(context, JS_Eval(context, reader, std::strlen(reader), "<reader>", JS_EVAL_TYPE_GLOBAL));
    engine::Value argument(context, JS_NewStringLen(context, text.data(), text.size()));
    JSValueConst argv[] = {read.get(), argument.get()};
    engine::Value result(context, JS_Call(context, function.get(), JS_UNDEFINED, 2, argv));
    if (result.is_exception()) return "exception: " + engine::take_pending_exception(context);
    return engine::to_string(context, result.get()).value_or("?");
  }

  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<JsonModels> models_;
};

TEST_F(JsonReader, MakesWhatJsonParseMakes) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // Records past what a model is kept for: more members, or longer names, than a model takes.
  std::string wide = "{", long_names = "{";
  for (int i = 0; i < 20; ++i) wide += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  for (int i = 0; i < 3; ++i) long_names += (i ? ",\"" : "\"") + std::string(200, 'a' + i) + "\":[]";
  wide += "}";
  long_names += "}";
  const std::string texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"f":[]})",
      R"( { "a" : [ 1 , 2 ] , "b" : { } } )",
      R"({"__proto__":{"x":1},"a":1})",
      R"({"a":1,"b":2,"a":3})",
      R"({"2":"x","1":"y","b":0,"4294967295":1,"-1":2})",
      R"({"trap":1})",
      R"([0,-0,1.5,-2147483648,2147483647,2147483648,-2147483649,1e21,1E-7,0.1,12345678901234567890])",
      R"([1e400,-1e400,5e-324,1e-400,-0.0,123456789012345678901234567890e-10])",
      R"(["\u00e9","é","\ud83d\ude00","\ud800","\udc00x","a\u0000b","\"\\\/\b\f\n\r\t","😀",""])",
      R"({"Ã©":1,"é":2,"\u00e9":3,"\u0041":4,"a\nb":5,"\ud800":6,"\ud83d\ude00":7})",
      R"("text")",
      "42",
      "null",
      deep,
      wide,
      long_names,
      // Not JSON: the same error from both.
      R"({"a":})",
      "[1,]",
      "tru",
      "01",
      "1.",
      "-",
      R"("\x")",
      R"("a\u12")",
      "{\"a\":1}x",
      "\"a\tb\"",
      "",
      "{\"a\" 1}",
  };
  // Each text read three times: without models, then with the models kept, made by the first reading
  // and used by the second.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string expected = outcome("JSON.parse", text);
    EXPECT_EQ(outcome("(text) => readJson(text, false)", text), expected);
    EXPECT_EQ(outcome("(text) => readJson(text, true)", text), expected);
    EXPECT_EQ(outcome("(text) => readJson(text, true)", text), expected);
  }
  EXPECT_EQ(outcome("readJson", R"({"__proto__":{"x":1}})"), R"(record{"__proto__"wec:record{"x"wec:1}})");
}

// Records made like a kept model are records of their own: what a plugin does to one reaches neither
// the model nor the records made after it, and readings past the most models kept stay exact.
TEST_F(JsonReader, RecordsMadeLikeAModelAreTheirOwn) {
  const char* script = R"js((text) => {
    const first = readJson(text, true);
    first.a.x = 1;
    delete first.b;
    Object.defineProperty(first.a, "y", { get() { return 2; } });
    Object.freeze(first);
    const second = readJson(text, true);
    second.c = 3;
    const third = readJson(text, true);
    const many = [];
    for (let i = 0; i < 100; i++) many.push(readJson(`{"k${i}":${i},"a":{}}`, true));
    return { second, third, many: many.every((r, i) => r["k" + i] === i && Object.keys(r).length === 2) };
  })js";
  const std::string record = R"(record{"a"wec:record{},"b"wec:list{"0"wec:1,"length"w:1},"c"wec:)";
  EXPECT_EQ(outcome(script, R"({"a":{},"b":[1],"c":0})"),
            R"(record{"second"wec:)" + record + R"(3},"third"wec:)" + record + R"(0},"many"wec:true})");
}

}  // namespace
}  // namespace tandril

// The glue and the prelude as the program ships them, compiled to bytecode at build time, behave as
// their texts do: the same messages, the same errors, and stack traces through them with the same
// file names, lines and columns.
#include <gtest/gtest.h>
#include <quickjs.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "js/bytecode.hpp"
#include "js/texts.hpp"
#include "runtime/runtime.hpp"

namespace tandril {
namespace {

struct Outcome {
  std::optional<std::string> error;
  std::vector<std::string> sent;
};

// A plugin that imports the glue's module, logs through it, and fails inside one of its functions.
Outcome load_failing_plugin(bool from_bytecode) {
  Outcome outcome;
  auto outbox = [&](std::string text) { outcome.sent.push_back(std::move(text)); };
  auto made = from_bytecode ? PluginRuntime::create("p", outbox)
                            : PluginRuntime::create_with_glue("p", outbox, js::glue_text());
  if (!made) {
    ADD_FAILURE() << made.error();
    return outcome;
  }
  LoadSpec spec;
  spec.plugin = "p";
  spec.id = "p-id";
  spec.entry = "main.js";
  spec.seed = std::string(64, '0');
  spec.files["main.js"] =
      "import { h, ui } from 'tandril';\n"
      "export function activate() {\n"
      "  console.log('glue', typeof h, typeof ui.text);\n"
      "  structuredClone(() => 1);\n"
      "}\n";
  outcome.error = (*made)->load(spec);
  return outcome;
}

TEST(Bytecode, TheGlueBehavesAsItsText) {
  const Outcome text = load_failing_plugin(false);
  const Outcome bytecode = load_failing_plugin(true);
  ASSERT_TRUE(bytecode.error);
  EXPECT_EQ(bytecode.error, text.error);
  EXPECT_EQ(bytecode.sent, text.sent);
  // The glue's own frames are named and placed; a source without lines would put every frame on line 1.
  std::smatch where;
  ASSERT_TRUE(std::regex_search(*bytecode.error, where, std::regex(R"(\(tandril:(\d+):\d+\))"))) << *bytecode.error;
  EXPECT_GT(std::stoi(where[1]), 1);
  EXPECT_NE(bytecode.error->find("(main.js?v=1:4:"), std::string::npos) << *bytecode.error;
}

// The prelude run as code mode runs it, on a bare engine: set up with no tools, then a program that
// throws, whose record carries its stack through the prelude.
class Prelude {
 public:
  Prelude() : runtime_(JS_NewRuntime()), context_(JS_NewContext(runtime_)) {}
  ~Prelude() {
    JS_FreeValue(context_, control_);
    JS_FreeContext(context_);
    JS_FreeRuntime(runtime_);
  }

  // The record of a program that throws, or the text of what went wrong on the way.
  std::string record_of_failing_program(bool from_bytecode) {
    JSValue prelude;
    if (from_bytecode) {
      const auto bytecode = js::prelude_bytecode();
      prelude = JS_ReadObject(context_, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
      if (!JS_IsException(prelude)) prelude = JS_EvalFunction(context_, prelude);
    } else {
      const std::string_view text = js::prelude_text();
      prelude = JS_Eval(context_, text.data(), text.size(), "<prelude>", JS_EVAL_TYPE_GLOBAL);
    }
    if (JS_IsException(prelude)) return exception_text();
    JSValue call = JS_NewCFunction(context_, &Prelude::never_called, "call", 3);
    JSValue args[] = {JS_NewArray(context_), call, JS_NewInt32(context_, 65536)};
    control_ = JS_Call(context_, prelude, JS_UNDEFINED, 3, args);
    for (JSValue arg : args) JS_FreeValue(context_, arg);
    JS_FreeValue(context_, prelude);
    if (JS_IsException(control_)) return exception_text();
    if (!call_control("start", "function deep(n) { if (n === 0) throw new TypeError('bad'); deep(n - 1); }\ndeep(2)"))
      return exception_text();
    JSValue state = JS_UNDEFINED;
    if (!call_control("state", nullptr, &state)) return exception_text();
    const char* text = JS_ToCString(context_, state);
    std::string out = text ? text : "(no text)";
    JS_FreeCString(context_, text);
    JS_FreeValue(context_, state);
    return out;
  }

 private:
  static JSValue never_called(JSContext* context, JSValueConst, int, JSValueConst*) {
    return JS_ThrowInternalError(context, "no tool is called");
  }

  bool call_control(const char* name, const char* code, JSValue* result = nullptr) {
    JSValue function = JS_GetPropertyStr(context_, control_, name);
    JSValue argument = code ? JS_NewString(context_, code) : JS_UNDEFINED;
    JSValue value = JS_Call(context_, function, JS_UNDEFINED, code ? 1 : 0, &argument);
    JS_FreeValue(context_, argument);
    JS_FreeValue(context_, function);
    const bool ok = !JS_IsException(value);
    JSContext* job_context = nullptr;
    while (ok && JS_ExecutePendingJob(runtime_, &job_context) > 0) {}
    if (result && ok) *result = value;
    else JS_FreeValue(context_, value);
    return ok;
  }

  std::string exception_text() {
    JSValue exception = JS_GetException(context_);
    const char* text = JS_ToCString(context_, exception);
    std::string out = std::string("threw: ") + (text ? text : "(unprintable)");
    JS_FreeCString(context_, text);
    JS_FreeValue(context_, exception);
    return out;
  }

  JSRuntime* runtime_;
  JSContext* context_;
  JSValue control_ = JS_UNDEFINED;
};

TEST(Bytecode, ThePreludeBehavesAsItsText) {
  const std::string text = Prelude().record_of_failing_program(false);
  const std::string bytecode = Prelude().record_of_failing_program(true);
  EXPECT_EQ(bytecode, text);
  EXPECT_TRUE(bytecode.starts_with(R"({"value":null,"error":"TypeError: bad\nat deep ()")) << bytecode;
  // The program's frames lead, and the prelude's own frame below them keeps its line.
  std::smatch where;
  ASSERT_TRUE(std::regex_search(bytecode, where, std::regex(R"(at start \(<prelude>:(\d+):\d+\))"))) << bytecode;
  EXPECT_GT(std::stoi(where[1]), 1);
}

}  // namespace
}  // namespace tandril

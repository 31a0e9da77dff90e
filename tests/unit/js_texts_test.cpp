// The glue and the code-mode prelude as the program ships them: texts the engine accepts in the form
// the runtime and the code-mode runner use them.
#include <gtest/gtest.h>
#include <quickjs.h>

#include <string>

#include "js/texts.hpp"

namespace tandril {
namespace {

class JsTexts : public testing::Test {
 protected:
  void TearDown() override {
    JS_FreeContext(context_);
    JS_FreeRuntime(runtime_);
  }

  std::string error_text() {
    JSValue exception = JS_GetException(context_);
    const char* text = JS_ToCString(context_, exception);
    std::string out = text ? text : "(unprintable)";
    JS_FreeCString(context_, text);
    JS_FreeValue(context_, exception);
    return out;
  }

  JSRuntime* runtime_ = JS_NewRuntime();
  JSContext* context_ = JS_NewContext(runtime_);
};

TEST_F(JsTexts, GlueIsOneModuleWithHtmAtItsHead) {
  const std::string_view glue = js::glue_text();
  if (glue.empty()) GTEST_SKIP() << "the glue has no sources yet";
  EXPECT_EQ(glue.data()[glue.size()], '\0');
  EXPECT_TRUE(glue.starts_with("// htm 3.1.1")) << glue.substr(0, 80);
  // htm's scope takes the glue's captured built-ins in place of the live ones its text named.
  EXPECT_NE(glue.find("\nconst htmWith = (({ Map, ObjectAssign, ReflectApply, ArrayPrototypePush, trimLineBreakRuns }) "
                      "=> {\n"),
            std::string_view::npos);
  EXPECT_NE(glue.find("__glue"), std::string_view::npos);
  // Compiling resolves nothing: the bundle has no imports left, and its exports are checked when it is made.
  JSValue compiled =
      JS_Eval(context_, glue.data(), glue.size(), "tandril", JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  EXPECT_FALSE(JS_IsException(compiled)) << error_text();
  JS_FreeValue(context_, compiled);
}

TEST_F(JsTexts, PreludeIsAScriptWhoseValueIsAFunction) {
  const std::string_view prelude = js::prelude_text();
  if (prelude.empty()) GTEST_SKIP() << "the prelude has no source yet";
  EXPECT_EQ(prelude.data()[prelude.size()], '\0');
  JSValue value = JS_Eval(context_, prelude.data(), prelude.size(), "<prelude>", JS_EVAL_TYPE_GLOBAL);
  ASSERT_FALSE(JS_IsException(value)) << error_text();
  EXPECT_TRUE(JS_IsFunction(context_, value));
  JS_FreeValue(context_, value);
}

}  // namespace
}  // namespace tandril

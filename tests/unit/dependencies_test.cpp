// Proves that the engine and the type-stripper are really linked in.
#include <gtest/gtest.h>
#include <quickjs.h>

#include <string>

#include "tandril_native.h"

// "1 + 1" is five characters, the length passed to JS_Eval.
TEST(Dependencies, EngineEvaluatesOnePlusOne) {
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* context = JS_NewContext(runtime);
  JSValue value = JS_Eval(context, "1 + 1", 5, "<test>", JS_EVAL_TYPE_GLOBAL);
  int32_t result = 0;
  ASSERT_EQ(JS_ToInt32(context, &result, value), 0);
  EXPECT_EQ(result, 2);
  JS_FreeValue(context, value);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
}

namespace {
struct Stripped {
  bool ok;
  bool unsupported;
  std::string text;
};
// Wraps the C interface: the result's text is copied into a std::string before
// tandril_strip_result_free releases it.
Stripped strip(std::string_view source) {
  TandrilStripResult result;
  tandril_strip_types(reinterpret_cast<const uint8_t*>(source.data()), source.size(), &result);
  Stripped out{result.ok != 0, result.unsupported != 0,
               std::string(reinterpret_cast<const char*>(result.text), result.text_len)};
  tandril_strip_result_free(&result);
  return out;
}
}  // namespace

TEST(Dependencies, TypeStripperErasesToTheSameLength) {
  auto out = strip("let x: number = 1");
  ASSERT_TRUE(out.ok) << out.text;
  // The stripped text keeps the source's length, 17 here, while "number" is gone and "let x" stays
  // in place.
  EXPECT_EQ(out.text.size(), std::string("let x: number = 1").size());
  EXPECT_EQ(out.text.substr(0, 5), "let x");
  EXPECT_EQ(out.text.find("number"), std::string::npos);
}

TEST(Dependencies, TypeStripperRefusesEnumsAsUnsupported) {
  // An enum is refused with both ok false and the unsupported flag set.
  auto out = strip("enum Color { Red }");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.unsupported);
}

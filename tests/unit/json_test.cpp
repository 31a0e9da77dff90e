// The grammar check that takes what simdjson refuses but JSON allows, and reports where a text leaves
// the grammar.
#include "json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tandril {
namespace {

TEST(JsonGrammar, TakesWhatJsonAllowsAndNamesTheFirstFault) {
  struct Case {
    std::string text;
    const char* fault;  // nullptr: the text is JSON
  };
  const Case cases[] = {
      {std::string(100000, '[') + std::string(100000, ']'), nullptr},
      {" [1e400, 123456789012345678901234567890, \"\\ud800\", {}, [], {\"a\": [true, null]}] ", nullptr},
      {"", "the text ends where a value should be at byte 0"},
      {"[1,]", "expected a value at byte 3"},
      {"{\"a\" 1}", "expected ':' after a member name at byte 5"},
      {"{\"a\": 1,}", "expected a member name in quotes at byte 8"},
      {"[01]", "expected ',' or ']' at byte 2"},
      {"[\"\\x\"]", "an unknown escape in a string at byte 2"},
      {"[\"\\u12\"]", "a \\u escape needs four hexadecimal digits at byte 2"},
      {"[-]", "a number needs a digit at byte 2"},
      {"{} {}", "unexpected text after the value at byte 3"},
      {"[[", "the text ends where a value should be at byte 2"},
      {"[1", "the text ends inside a container at byte 2"},
      {"\"\xff\"", "the text is not UTF-8"},
  };
  for (const auto& c : cases) {
    const auto fault = json::grammar_fault(c.text);
    if (c.fault) EXPECT_EQ(fault, c.fault) << c.text.substr(0, 40);
    else EXPECT_EQ(fault, std::nullopt) << c.text.substr(0, 40);
  }
}

// A string's ordinary bytes are passed over sixteen at a time: a stop (the closing quote, an escape, a
// control character) is found at every position of a block and across blocks.
TEST(JsonGrammar, FindsAStringsEndEscapesAndControlsWhereverTheyFallInALongString) {
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'a'), after(40 - at, 'b');
    EXPECT_EQ(json::grammar_fault("[\"" + before + "\\n" + after + "\"]"), std::nullopt) << at;
    EXPECT_EQ(json::grammar_fault("[\"" + before + "\", 1]"), std::nullopt) << at;
    EXPECT_EQ(json::grammar_fault("[\"" + before + "\x01" + after + "\"]"),
              "a control character inside a string must be escaped at byte " + std::to_string(at + 2))
        << at;
    EXPECT_EQ(json::grammar_fault("[\"" + before + "\\q" + after + "\"]"),
              "an unknown escape in a string at byte " + std::to_string(at + 2))
        << at;
    EXPECT_EQ(json::grammar_fault("[\"" + before), "a string is not closed at byte " + std::to_string(at + 2)) << at;
  }
}

TEST(JsonGrammar, AStringTokenIsComparedWithItsEscapesDecoded) {
  EXPECT_TRUE(json::string_token_is(R"("__proto__")", "__proto__"));
  EXPECT_TRUE(json::string_token_is(R"("\u005f_proto\u005F_")", "__proto__"));
  EXPECT_FALSE(json::string_token_is(R"("__proto__x")", "__proto__"));
  EXPECT_FALSE(json::string_token_is(R"("__proto_")", "__proto__"));
  EXPECT_FALSE(json::string_token_is(R"("\u015f_proto__")", "__proto__"));
  EXPECT_TRUE(json::string_token_is(R"("a\n\"")", "a\n\""));
}

}  // namespace
}  // namespace tandril

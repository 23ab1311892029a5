/*
 * Checks the scanner against nlohmann's parser, against nesting depth and against hand-written
 * spans. The walking functions are used only on text that is also validated in the same test,
 * apart from decodeString, which gets a literal token.
 */
#include "jsonrpc/json_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zel::jsonrpc::internal {
namespace {

// The validator must agree with the library's strict parser on what is JSON.
TEST(JsonScan, ValidatorAgreesWithLibrary) {
  const char* texts[] = {
      // valid
      "0",
      "-0",
      "1.5e+3",
      "-12.0E-2",
      "\"\"",
      "\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"",
      "\"\\ud83d\\ude00\"",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      "true",
      "false",
      "null",
      "{}",
      "[]",
      " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n",
      "[[[]],[{}]]",
      "{\"\":{\"\":\"\"}}",
      "\"\x7f\"",
      // invalid
      "",
      " ",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "+1",
      "tru",
      "nul",
      "True",
      "[1,]",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "{a:1}",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "\"abc",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"\x01\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"",
      "\"\x80\"",
      "[1]]",
      "{}{}",
      "[",
      "{",
      "{\"a\":1",
      "[\"a\",",
      "nulll",
      "\"a\"\"b\"",
  };
  // The "valid" and "invalid" labels in the list are not asserted; a text passes when both parsers
  // give the same verdict.
  for (const char* t : texts) {
    bool ours = !validateJson(t).has_value();
    bool lib = nlohmann::json::accept(t);
    EXPECT_EQ(ours, lib) << "text: " << t << " ours: " << validateJson(t).value_or("ok");
  }
}

// A recursive scanner would need a million frames here. The unclosed text must be read to its end
// before it fails, and the nested objects take the separate path through the key reader.
TEST(JsonScan, DeepNestingNeedsNoStack) {
  const size_t depth = 1'000'000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_FALSE(validateJson(deep).has_value());
  EXPECT_EQ(skipValue(deep, 0), deep.size());
  std::string open = std::string(depth, '[');
  EXPECT_EQ(validateJson(open), "unexpected end of JSON input");
  std::string objects;
  for (size_t i = 0; i < 100'000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100'000, '}');
  EXPECT_FALSE(validateJson(objects).has_value());
}

TEST(JsonScan, SpansCompactAndMembers) {
  const std::string text = R"({ "k\"ey" : [ 1, "a ] }" ] , "n" : -1.5e3 ,"s":"x\ty"} )";
  ASSERT_FALSE(validateJson(text).has_value());
  // The text ends in "} ", so the position just past the object is one byte short of the size.
  EXPECT_EQ(skipValue(text, 0), text.size() - 1);
  EXPECT_EQ(compactJson(text), R"({"k\"ey":[1,"a ] }"],"n":-1.5e3,"s":"x\ty"})");

  std::vector<std::pair<std::string, std::string>> members;
  forEachMember(text, 0, [&](const std::string& key, std::string_view value) {
    members.emplace_back(key, value);
    return true;
  });
  // Keys come back decoded, values as written: the array keeps its inner spaces and the string its
  // escape.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"k\"ey", R"([ 1, "a ] }" ])"}, {"n", "-1.5e3"}, {"s", R"("x\ty")"}};
  EXPECT_EQ(members, want);
  EXPECT_EQ(decodeString(R"("x\ty\u00e9")"), "x\ty\xc3\xa9");
}

}  // namespace
}  // namespace zel::jsonrpc::internal

/*
 * Checks strict parsing, tolerant writing and the search for key positions in JSON text. Parsing
 * keeps members in their written order and returns an error with line and column for duplicates,
 * bad syntax and excessive nesting. Writing must succeed even for strings that are not valid
 * UTF-8. The key offsets are counted in the raw text.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace parlix::json {
namespace {

TEST(Json, StrictParseKeepsOrderAndRefusesDuplicateKeys) {
  auto ok = parse_strict(R"({"b": 1, "a": {"x": [1, 2]}, "c": null})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(dump(*ok), R"({"b":1,"a":{"x":[1,2]},"c":null})");

  auto dup = parse_strict("{\n  \"a\": 1,\n  \"a\": 2\n}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `a`");
  EXPECT_EQ(dup.error().position.line, 3u);
  // The position is that of the second key's closing quote: two spaces, then the quote, the letter
  // and the quote in column 5.
  EXPECT_EQ(dup.error().position.column, 5u);
  EXPECT_EQ(dup.error().to_string(), "duplicate field `a` at line 3 column 5");

  // The same key in two different objects is fine.
  EXPECT_TRUE(parse_strict(R"({"a": {"a": 1}, "b": {"a": 2}})").has_value());
  // ...but not twice in a nested one.
  auto nested = parse_strict(R"({"o": {"k": 1, "k": 2}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message, "duplicate field `k`");
}

TEST(Json, StrictParseReportsSyntaxErrorsWithPosition) {
  // In order: empty text, an unclosed object, a missing colon, a trailing comma, a broken literal,
  // a second value after the first, and a byte that is not UTF-8.
  const char* bad[] = {"", "{", "{\"a\" 1}", "[1,]", "{\"a\": tru}", "1 2", "\"\xFF\""};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto r = parse_strict(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_GE(r.error().position.line, 1u);
  }
  auto r = parse_strict("{\n  \"a\": x\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().position.line, 2u);
}

// Wraps the number 1 in the given pair: depth 2 with square brackets gives [[1]].
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(Json, StrictParseRefusesNestingBeyondTheLimitWithoutRecursing) {
  // 60,000 levels overflowed the stack when a member after the deep value moved its siblings.
  const std::string deep_member = R"({"a": )" + nested(60000, "[", "]") + R"(, "b": 2})";
  const std::string deep_object = nested(60000, R"({"k": )", "}");
  // Covers a deep array followed by a sibling, deep objects, and a text just one level over the
  // limit.
  for (const std::string& text : {deep_member, deep_object, nested(kMaxDepth + 1, "[", "]")}) {
    SCOPED_TRACE(text.size());
    auto r = parse_strict(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, fmt::format("nesting deeper than {} levels", kMaxDepth));
  }
  auto r = parse_strict("\n" + nested(kMaxDepth + 1, "[", "]"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().position.line, 2u);
  EXPECT_EQ(r.error().position.column, kMaxDepth + 1);

  // At the limit a document still parses, with members in order after a deep sibling.
  auto ok = parse_strict(R"({"a": )" + nested(kMaxDepth - 1, "[", "]") + R"(, "b": 2, "c": 3})");
  // The outer object is a level too, so kMaxDepth - 1 arrays inside it reach the limit exactly.
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["c"], 3);
  EXPECT_EQ(ok->begin().key(), "a");
}

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  Json j = {{"text", std::string("ok\xFF")}};
  // The stray byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(dump(j), "{\"text\":\"ok\xEF\xBF\xBD\"}");
  nlohmann::json sorted = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(dump(sorted), R"({"a":2,"z":1})");
  Json converted = sorted;  // sorted members keep their order in an ordered value
  EXPECT_EQ(dump(converted), R"({"a":2,"z":1})");
}

// Keys are numbered from zero in text order, nested ones included, and the offset lies just past
// the closing quote. Escaped quotes within a value must not be taken for a key, and a number
// beyond the last key gives the length of the text.
TEST(Json, KeyOffsetsSkipStringValuesAndEscapes) {
  const std::string text = R"({"a": "x:\"y\"", "b": {"c": 1}})";
  EXPECT_EQ(text.substr(0, key_end_offset(text, 0)), R"({"a")");
  EXPECT_EQ(text.substr(0, key_end_offset(text, 1)), R"({"a": "x:\"y\"", "b")");
  EXPECT_EQ(text.substr(0, key_end_offset(text, 2)), R"({"a": "x:\"y\"", "b": {"c")");
  EXPECT_EQ(key_end_offset(text, 3), text.size());
}

}  // namespace
}  // namespace parlix::json

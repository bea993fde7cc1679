/*
 * Checks the helpers that read typed members from a JSON object and the wording of their errors.
 * The readers return either a value or a message that names the field, so callers can pass the
 * text on as it is. The describe family words errors about a value found in the wrong place, and
 * parse_object guards the entry by accepting nothing but an object at the top.
 */
#include "base/json_fields.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/text.h"

namespace parlix::json_fields {
namespace {

TEST(JsonFields, OneWordingForEveryReader) {
  const Json doc = Json::parse(R"({"s":"x","n":5,"neg":-1,"big":4294967296,"null":null,"list":["a","b"],
                                   "mixed":["a",1],"obj":{}})");
  // Required readers treat null as a missing field, while optional ones return no value for it.
  // The number 4294967296 is 2^32, one more than a 32-bit field holds, so it is a range error; -1
  // is reported as a wrong type.
  EXPECT_EQ(required_string(doc, "s").value(), "x");
  EXPECT_EQ(required_string(doc, "gone").error(), "missing field `gone`");
  EXPECT_EQ(required_string(doc, "null").error(), "missing field `null`");
  EXPECT_EQ(required_string(doc, "n").error(), "invalid type for field `n`, expected a string");
  EXPECT_EQ(optional_string(doc, "null").value(), std::nullopt);
  EXPECT_EQ(optional_u64(doc, "n").value(), 5u);
  EXPECT_EQ(optional_u64(doc, "neg").error(), "invalid type for field `neg`, expected an unsigned integer");
  EXPECT_EQ(optional_u64(doc, "s").error(), "invalid type for field `s`, expected an unsigned integer");
  EXPECT_EQ(optional_u32(doc, "big").error(), "field `big` is out of range");
  EXPECT_EQ(optional_u32(doc, "gone").value(), std::nullopt);
  EXPECT_EQ(string_list(doc, "list").value(), (std::vector<std::string>{"a", "b"}));
  // A missing list reads as an empty one, but a single element of the wrong type refuses the whole
  // list.
  EXPECT_TRUE(string_list(doc, "gone").value().empty());
  EXPECT_EQ(string_list(doc, "mixed").error(), "invalid type for field `mixed`, expected an array of strings");
  EXPECT_EQ(optional_array(doc, "obj").error(), "invalid type for field `obj`, expected an array");
  // A member counted as a signed integer in memory is still a count when it is not negative.
  EXPECT_EQ(optional_u64(Json{{"k", std::int64_t{7}}}, "k").value(), 7u);
}

TEST(JsonFields, FoundValuesAreNamedOneWay) {
  const std::pair<Json, std::string_view> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {5, "integer `5`"},
      {-5, "integer `-5`"},
      {18446744073709551615ULL, "integer `18446744073709551615`"},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {1e300, "floating point `1e+300`"},
      {"say \"hi\"\n\x01", R"(string "say \"hi\"\n\u{1}")"},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [found, named] : cases) {
    EXPECT_EQ(describe(found), named) << json::dump(found);
    EXPECT_EQ(invalid_type(found, "a string"), fmt::format("invalid type: {}, expected a string", named));
    EXPECT_EQ(invalid_value(found, "u32"), fmt::format("invalid value: {}, expected u32", named));
  }
  // A long string is quoted only in part, so an error never grows with what was sent.
  const std::string long_text(10000, 'x');
  EXPECT_EQ(describe(Json(long_text)), "string \"" + std::string(text::kMaxExcerptBytes, 'x') + "…\"");
}

TEST(JsonFields, ParseObject) {
  EXPECT_TRUE(parse_object(R"({"a":1})"));
  // Valid JSON of the wrong shape has a fixed message; for the syntax error below only the failure
  // is checked.
  EXPECT_EQ(parse_object("[1]").error(), "expected a JSON object");
  EXPECT_FALSE(parse_object("{").has_value());
}

}  // namespace
}  // namespace parlix::json_fields

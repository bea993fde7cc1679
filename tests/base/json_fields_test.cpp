#include "base/json_fields.h"

#include <gtest/gtest.h>

namespace parlix::json_fields {
namespace {

TEST(JsonFields, OneWordingForEveryReader) {
  const Json doc = Json::parse(R"({"s":"x","n":5,"neg":-1,"big":4294967296,"null":null,"list":["a","b"],
                                   "mixed":["a",1],"obj":{}})");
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
  EXPECT_TRUE(string_list(doc, "gone").value().empty());
  EXPECT_EQ(string_list(doc, "mixed").error(), "invalid type for field `mixed`, expected an array of strings");
  EXPECT_EQ(optional_array(doc, "obj").error(), "invalid type for field `obj`, expected an array");
  // A member counted as a signed integer in memory is still a count when it is not negative.
  EXPECT_EQ(optional_u64(Json{{"k", std::int64_t{7}}}, "k").value(), 7u);
}

TEST(JsonFields, ParseObject) {
  EXPECT_TRUE(parse_object(R"({"a":1})"));
  EXPECT_EQ(parse_object("[1]").error(), "expected a JSON object");
  EXPECT_FALSE(parse_object("{").has_value());
}

}  // namespace
}  // namespace parlix::json_fields

/*
 * Checks three ways of handling JSON as finished text: a raw value that dump writes out unchanged,
 * a string quoted straight into a buffer, and an array assembled from elements that are already
 * JSON. Each is compared with what dump or the parser makes of it, so that text written directly
 * stays interchangeable with text from a Json value.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlix::json {
namespace {

TEST(JsonText, RawValuesAreWrittenAsTheirTextAndReadBack) {
  const std::string text = R"([{"id":"a","text":"é"}])";
  const Json value = raw(text);
  EXPECT_EQ(raw_text(value), text);
  EXPECT_EQ(dump(value), text);
  EXPECT_EQ(unraw(value), Json::array({Json{{"id", "a"}, {"text", "é"}}}));
  // Other values, byte strings among them, are no raw text and stay as they are.
  for (const Json& other : {Json("x"), Json::array({1}), Json::binary({1, 2}), Json::binary({1, 2}, 7), Json()}) {
    EXPECT_FALSE(raw_text(other)) << other;
    EXPECT_EQ(unraw(other), other);
  }
  EXPECT_EQ(unraw(raw("[1,")), Json()) << "a raw text that is no JSON";
}

// The list's records are written without a Json in between: each string as dump writes it.
TEST(JsonText, QuotedStringsAreWhatDumpWrites) {
  // The string with control characters is given its length, 33, because it would otherwise end at
  // the NUL.
  const std::string cases[] = {
      "",
      "plain words",
      "\"quoted\" and \\ back\\slashed",
      "lines\nand\ttabs\r\n",
      std::string("controls \x01\x08\x0c\x1f\x7f and a NUL \0 inside", 33),
      "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x8e\x99 \xe2\x80\xa8",
      "invalid \xff\xfe bytes and a cut \xe2\x80",
      "</script>",
  };
  for (const auto& s : cases) {
    // Starts with a character in place to show that the quoted text is appended and nothing is
    // overwritten.
    std::string out = "x";
    append_quoted(out, s);
    EXPECT_EQ(out, "x" + dump(Json(s))) << s;
  }
}

TEST(JsonText, LinesArrayPutsEachOfSeveralElementsOnALine) {
  const struct {
    std::vector<std::string> elements;
    std::string text;
  } cases[] = {
      {{}, "[]"},
      {{R"({"a":1})"}, R"([{"a":1}])"},
      {{R"({"a":1})", "2", R"("x\ny")"}, "[\n{\"a\":1},\n2,\n\"x\\ny\"\n]"},
  };
  for (const auto& c : cases) {
    // One list receives finished elements and the other is written through the reference from
    // next; both must place the separators alike.
    LinesArray list, in_place;
    for (const auto& e : c.elements) {
      list.add(e);
      in_place.next() += e;
    }
    const std::string text = std::move(list).take();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(std::move(in_place).take(), c.text) << "written in place";
    EXPECT_TRUE(parse_strict(text)) << text;
  }
}

}  // namespace
}  // namespace parlix::json

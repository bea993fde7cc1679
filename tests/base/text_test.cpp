#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace parlix::text {
namespace {

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x8E\x99", true, "\xF0\x9F\x8E\x99"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},  // truncated at the end
      {"\xE2\x82"
       "x",
       false,
       "\xEF\xBF\xBD"
       "x"},                                                            // one replacement for the maximal subpart
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quoted(c.in));
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(from_utf8_lossy(c.in), c.lossy);
  }
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  const std::string s = "ab\xC3\xA9\xF0\x9F\x8E\x99";  // a b é 🎙
  EXPECT_EQ(truncate_bytes(s, 100), s);
  EXPECT_EQ(truncate_bytes(s, 2), "ab");
  EXPECT_EQ(truncate_bytes(s, 3), "ab");
  EXPECT_EQ(truncate_bytes(s, 4), "ab\xC3\xA9");
  EXPECT_EQ(truncate_bytes(s, 7), "ab\xC3\xA9");
  EXPECT_EQ(truncate_bytes(s, 0), "");
}

TEST(Text, TrimUnicodeWhitespace) {
  EXPECT_EQ(trim("  \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80word\xE2\x80\xAF"), "word");  // NBSP, ideographic space, NNBSP
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(Text, LowerCaseIsUnicodeAware) {
  EXPECT_EQ(to_lower("ÄRGER Über"), "ärger über");
  EXPECT_EQ(to_lower("ΣΟΦΙΑ"), "σοφια");
  EXPECT_EQ(to_lower("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Text, AsciiLowerChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: X"), "content-type: x");
  EXPECT_EQ(ascii_lower("ÄÜ\xFF"), "ÄÜ\xFF");
}

TEST(Text, FirstCharsCountsCharactersNotBytes) {
  const struct {
    std::string_view text;
    std::size_t count;
    std::string_view first;
  } cases[] = {
      {"héllo", 2, "hé"}, {"héllo", 99, "héllo"}, {"", 3, ""},
      {"ab", 0, ""},      {"\xFFz", 1, "\xFF"},   {"€\xE2\x82", 2, "€\xE2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.count), c.first) << c.text << " " << c.count;
}

TEST(Text, PercentEncoding) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=é"), "a%20b%2Fc%3Fd%3D%C3%A9");
  EXPECT_EQ(percent_encode("+&%"), "%2B%26%25");
  for (const std::string_view text : {"a b/c?d=é", "+&%", "%%2"}) EXPECT_EQ(percent_decode(percent_encode(text)), text);
  // What is not an escape stays as it is.
  EXPECT_EQ(percent_decode("%2e%2E 50% %zz %4 %"), ".. 50% %zz %4 %");
}

TEST(Text, DebugQuotedEscapesWhatCannotBeSeen) {
  EXPECT_EQ(debug_quoted("say \"hi\"\\"), R"("say \"hi\"\\")");
  EXPECT_EQ(debug_quoted("a\nb\tc\r\x01"), R"("a\nb\tc\r\u{1}")");
  EXPECT_EQ(debug_quoted(std::string("nul\0", 4)), R"("nul\0")");
  EXPECT_EQ(debug_quoted("é"), "\"é\"");
}

TEST(Text, SplitLinesDropsTheCarriageReturnBeforeEachBreak) {
  using Lines = std::vector<std::string_view>;
  const std::pair<std::string_view, Lines> cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"a\r\nb\r", {"a", "b"}},
      {"\n\n", {"", "", ""}},
      {"a\r\r\nb", {"a\r", "b"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(split_lines(text), lines) << debug_quoted(text);
}

TEST(Text, ParseUnsignedTakesDigitsUpToTheBound) {
  const std::tuple<std::string_view, std::uint64_t, std::optional<std::uint64_t>> cases[] = {
      {"0", UINT64_MAX, 0},
      {"+42", UINT64_MAX, 42},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"9", 5, std::nullopt},
      {"5", 5, 5},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1a", UINT64_MAX, std::nullopt},
  };
  for (const auto& [text, max, value] : cases) EXPECT_EQ(parse_unsigned(text, max), value) << text << " max " << max;
}

}  // namespace
}  // namespace parlix::text

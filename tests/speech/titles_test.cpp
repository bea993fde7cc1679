/*
 * Checks how a reply becomes a title and how much text goes into an excerpt, both limited by
 * characters instead of UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "speech/titles.h"

namespace parlix::transcription {
namespace {

TEST(CleanTitle, Table) {
  struct Case {
    std::string reply;
    std::optional<std::string> title;
  };
  const std::string seventy = std::string(69, 'a') + "\xc3\xa9";  // 70 characters, 71 bytes
  // Outer blanks go first, then double quotes, then single ones, as in the second row. CR and LF
  // each become a blank, so CRLF leaves two. A reply with nothing left, or with 71 characters,
  // gives no title.
  const Case cases[] = {
      {"Budget review Q3", "Budget review Q3"},
      {"  \"'Budget review'\"  ", "Budget review"},
      {"'\"Budget review\"'", "\"Budget review\""},  // double quotes go first, so inner ones stay
      {"\"\"Nested\"\"", "Nested"},
      {"Line one\nline two", "Line one line two"},
      {"Line one\r\nline two", "Line one  line two"},
      {"\"  padded inside  \"", "padded inside"},
      {"\"Title\"\n", "Title"},
      {"\u00a0Kick-off\u3000", "Kick-off"},
      {"\"\"", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {seventy, seventy},
      {seventy + "b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(clean_title(c.reply), c.title);
  }
}

TEST(TitleExcerpt, CountsCharactersNotBytes) {
  std::string umlauts;
  for (int i = 0; i < 1600; ++i) umlauts += "\xc3\xbc";
  // 1500 of the 1600 two-byte characters stay, which is 3000 bytes.
  EXPECT_EQ(title_excerpt(umlauts).size(), 3000u);
  EXPECT_EQ(title_excerpt("short"), "short");
  EXPECT_EQ(title_excerpt(std::string(1501, 'x')).size(), 1500u);
}

}  // namespace
}  // namespace parlix::transcription

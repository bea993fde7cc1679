/*
 * Checks that a language code selects its text only on an exact match, with English as the
 * fallback unless the caller names another.
 */
#include "base/languages.h"

#include <gtest/gtest.h>

#include <string_view>

namespace parlix::languages {
namespace {

constexpr Texts<std::string_view> kWords{.nl = "nl", .en = "en", .de = "de", .fr = "fr", .es = "nl too"};

TEST(Languages, PickTakesExactCodesAndFallsBackForAnyOther) {
  EXPECT_EQ(kWords.pick("nl"), "nl");
  EXPECT_EQ(kWords.pick("en"), "en");
  EXPECT_EQ(kWords.pick("de"), "de");
  EXPECT_EQ(kWords.pick("fr"), "fr");
  EXPECT_EQ(kWords.pick("es"), "nl too");
  // Other case, a trailing space, a region suffix and a mere prefix all miss.
  for (const std::string_view other : {"", "pl", "NL", "nl ", "de-DE", "e"}) {
    EXPECT_EQ(kWords.pick(other), "en") << other;
    EXPECT_EQ(kWords.pick(other, Language::nl), "nl") << other;
    EXPECT_FALSE(from_code(other)) << other;
  }
}

}  // namespace
}  // namespace parlix::languages

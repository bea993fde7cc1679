// The window's long replies wait for the page to fetch each part once, under a path nobody
// guesses, cut between characters, and a page that never fetches cannot make them pile up.
#include "app/gtk/reply_bodies.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.h"

namespace parlix::app::gtk {
namespace {

// Taking a path removes its part, so a second take finds nothing. Misses must not remove anything:
// `a[0]` is still there after the wrong paths below were tried.
TEST(ReplyBodies, EachPartIsTakenOnceUnderItsOwnPath) {
  ReplyBodies replies;
  const std::vector<std::string> a = replies.keep("[1]");
  const std::vector<std::string> b = replies.keep("[2]");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(a[0].starts_with(ReplyBodies::kPathPrefix)) << a[0];
  EXPECT_GE(a[0].size(), ReplyBodies::kPathPrefix.size() + 32) << "a random token of 128 bits";
  EXPECT_NE(a[0], b[0]);
  EXPECT_EQ(replies.take(b[0]), "[2]");
  EXPECT_EQ(replies.take(b[0]), std::nullopt) << "fetched once";
  // The lookup wants the whole path: neither the bare prefix nor a real path with one character
  // added may match.
  EXPECT_EQ(replies.take(std::string(ReplyBodies::kPathPrefix)), std::nullopt);
  EXPECT_EQ(replies.take(a[0] + "x"), std::nullopt);
  EXPECT_EQ(replies.take(a[0]), "[1]");
  EXPECT_EQ(replies.size(), 0u);
  const auto empty = replies.keep("");
  ASSERT_EQ(empty.size(), 1u) << "an empty text is one empty part";
  EXPECT_EQ(replies.take(empty[0]), "");
}

// Parts of about kPartBytes, each whole UTF-8 on its own, whatever character stands at a cut.
TEST(ReplyBodies, ALongTextIsKeptInPartsCutBetweenCharacters) {
  const std::size_t n = ReplyBodies::kPartBytes;
  const struct {
    const char* name;
    std::string text;
    // In bytes, with `n` as the cut: the "é" case has n + 11 and the cut falls after the first of
    // its two bytes. The "🎙" case has 2n + 3, cut after two of its four bytes, which leaves enough
    // for a third part.
    std::size_t parts;
  } cases[] = {
      {"exactly one part", std::string(n, 'a'), 1},
      {"one byte more", std::string(n + 1, 'a'), 2},
      {"a two-byte character across the cut", std::string(n - 1, 'a') + "é" + std::string(10, 'b'), 2},
      {"a four-byte character across the cut", std::string(n - 2, 'a') + "🎙" + std::string(n + 1, 'b'), 3},
      {"characters all the way",
       [] {
         std::string s;
         while (s.size() < 2 * ReplyBodies::kPartBytes + 5) s += "Gespräch ";
         return s;
       }(),
       3},
  };
  for (const auto& c : cases) {
    ReplyBodies replies;
    const auto paths = replies.keep(c.text);
    EXPECT_EQ(paths.size(), c.parts) << c.name;
    std::string joined;
    for (const auto& path : paths) {
      const auto part = replies.take(path);
      ASSERT_TRUE(part) << c.name;
      EXPECT_TRUE(text::is_valid_utf8(*part)) << c.name;
      // A cut that lands after the first byte of a four-byte character moves on by three bytes at
      // most to keep it whole.
      EXPECT_LE(part->size(), n + 3) << c.name;
      joined += *part;
    }
    EXPECT_EQ(joined, c.text) << c.name;
  }
}

TEST(ReplyBodies, TheOldestReplyGoesBeyondTheLimitAndANewDocumentDropsAll) {
  ReplyBodies replies;
  // One byte over the part size gives two parts, so the test sees whether a reply is dropped as a
  // whole.
  const auto first = replies.keep(std::string(ReplyBodies::kPartBytes + 1, 'x'));
  ASSERT_EQ(first.size(), 2u);
  std::vector<std::string> later;
  // With the first reply this makes exactly `kMaxKept` replies, so nothing is dropped yet. The
  // limit counts replies, while `size()` counts parts.
  for (std::size_t i = 1; i < ReplyBodies::kMaxKept; ++i) later.push_back(replies.keep(std::to_string(i))[0]);
  EXPECT_EQ(replies.size(), ReplyBodies::kMaxKept + 1) << "the first reply's two parts and the others";
  const auto last = replies.keep("last");
  for (const auto& path : first) EXPECT_EQ(replies.take(path), std::nullopt) << "the oldest reply was dropped";
  EXPECT_EQ(replies.take(later.front()), "1") << "the second oldest stays";
  EXPECT_EQ(replies.take(last[0]), "last");
  replies.clear();
  // The first of these was already taken above; the others were still kept until `clear()`.
  for (const auto& path : later) EXPECT_EQ(replies.take(path), std::nullopt);
  EXPECT_EQ(replies.size(), 0u);
}

}  // namespace
}  // namespace parlix::app::gtk

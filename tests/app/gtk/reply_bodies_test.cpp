// The window's long replies wait for the page to fetch each once, under a path nobody guesses,
// and a page that never fetches cannot make them pile up.
#include "app/gtk/reply_bodies.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace parlix::app::gtk {
namespace {

TEST(ReplyBodies, EachBodyIsTakenOnceUnderItsOwnPath) {
  ReplyBodies replies;
  const std::string a = replies.keep("[1]");
  const std::string b = replies.keep("[2]");
  EXPECT_TRUE(a.starts_with(ReplyBodies::kPathPrefix)) << a;
  EXPECT_GE(a.size(), ReplyBodies::kPathPrefix.size() + 32) << "a random token of 128 bits";
  EXPECT_NE(a, b);
  EXPECT_EQ(replies.take(b), "[2]");
  EXPECT_EQ(replies.take(b), std::nullopt) << "fetched once";
  EXPECT_EQ(replies.take(std::string(ReplyBodies::kPathPrefix)), std::nullopt);
  EXPECT_EQ(replies.take(a + "x"), std::nullopt);
  EXPECT_EQ(replies.take(a), "[1]");
  EXPECT_EQ(replies.size(), 0u);
}

TEST(ReplyBodies, TheOldestGoesBeyondTheLimitAndANewDocumentDropsAll) {
  ReplyBodies replies;
  std::set<std::string> paths;
  const std::string first = replies.keep("first");
  for (std::size_t i = 1; i < ReplyBodies::kMaxKept; ++i) paths.insert(replies.keep(std::to_string(i)));
  EXPECT_EQ(replies.size(), ReplyBodies::kMaxKept);
  const std::string last = replies.keep("last");
  EXPECT_EQ(replies.size(), ReplyBodies::kMaxKept);
  EXPECT_EQ(replies.take(first), std::nullopt) << "the oldest was dropped";
  EXPECT_EQ(replies.take(last), "last");
  replies.clear();
  for (const auto& path : paths) EXPECT_EQ(replies.take(path), std::nullopt);
}

}  // namespace
}  // namespace parlix::app::gtk

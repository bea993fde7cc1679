/*
 * Collects log output through a temporary sink and checks that the tag comes first, in brackets,
 * followed by the formatted message.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace parlix {
namespace {

TEST(Log, LinesCarryTheTag) {
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  log::line("REC", "Paused after {} s", 12);
  log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[REC] Paused after 12 s");
}

}  // namespace
}  // namespace parlix

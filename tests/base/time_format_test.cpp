#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/time_format.h"

namespace parlix {
namespace {
using namespace std::chrono;

TEST(TimeFormat, UtcMillisRoundTrip) {
  const auto t = sys_days{year{2026} / 12 / 16} + hours{8} + minutes{5} + seconds{9} + milliseconds{42};
  EXPECT_EQ(timefmt::utc_millis(t), "2026-12-16T08:05:09.042Z");
  EXPECT_EQ(timefmt::parse_utc("2026-12-16T08:05:09.042Z"), t);
  EXPECT_EQ(timefmt::parse_utc("2026-12-16T08:05:09Z"), t - milliseconds{42});
  EXPECT_EQ(timefmt::parse_utc("2026-12-16T08:05:09.042123Z"), t + microseconds{123});
  for (const char* bad : {"", "2026-12-16 08:05:09Z", "2026-13-16T08:05:09Z", "2026-12-16T08:05:09.042"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(timefmt::parse_utc(bad).has_value());
  }
  const auto before_epoch = sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{500};
  EXPECT_EQ(timefmt::utc_millis(before_epoch), "1969-12-31T23:59:59.500Z");
}

TEST(TimeFormat, LocalUsesTheTimeZone) {
  ::setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  const auto t = sys_days{year{2026} / 7 / 1} + hours{10};
  EXPECT_EQ(timefmt::local(t, "%Y-%m-%d_%H-%M-%S"), "2026-07-01_12-00-00");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace parlix

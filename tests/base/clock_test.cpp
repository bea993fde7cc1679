/*
 * A sleep on the real clock returns false, well before its time, when a stop is requested from
 * another thread, and true when it runs to its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "base/clock.h"

namespace parlix {
namespace {
using namespace std::chrono;

TEST(Clock, RealSleepStopsEarlyOnRequest) {
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = steady_clock::now();
  EXPECT_FALSE(real_clock().sleep_for(60s, stop.get_token()));
  EXPECT_LT(steady_clock::now() - start, 30s);
  t.join();
  EXPECT_TRUE(real_clock().sleep_for(1ms));
}

}  // namespace
}  // namespace parlix

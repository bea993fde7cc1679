/*
 * Checks small base services: status phrases, time formatting, the clock, the task pool and the
 * log. The pool and clock tests use real threads and prove their point by finishing: tasks that
 * wait for one another, or a loop run while the pool is occupied, would hang if the promise were
 * broken. The time zone and the log sink are process-wide, so the tests that change them put them
 * back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http_status.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "base/time_format.h"

namespace parlix {
namespace {
using namespace std::chrono;

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(http::reason_phrase(200), "OK");
  EXPECT_EQ(http::reason_phrase(413), "Payload Too Large");
  EXPECT_EQ(http::reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http::reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http::reason_phrase(599), "");
}

TEST(TimeFormat, UtcMillisRoundTrip) {
  const auto t = sys_days{year{2026} / 12 / 16} + hours{8} + minutes{5} + seconds{9} + milliseconds{42};
  EXPECT_EQ(timefmt::utc_millis(t), "2026-12-16T08:05:09.042Z");
  EXPECT_EQ(timefmt::parse_utc("2026-12-16T08:05:09.042Z"), t);
  // A text without a fraction means zero milliseconds, hence 42 less than t.
  EXPECT_EQ(timefmt::parse_utc("2026-12-16T08:05:09Z"), t - milliseconds{42});
  EXPECT_EQ(timefmt::parse_utc("2026-12-16T08:05:09.042123Z"), t + microseconds{123});
  // Refused for a space instead of the T, a month 13 and a missing Z, besides the empty text.
  for (const char* bad : {"", "2026-12-16 08:05:09Z", "2026-13-16T08:05:09Z", "2026-12-16T08:05:09.042"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(timefmt::parse_utc(bad).has_value());
  }
  // This is half a second before the epoch. Rounding toward zero instead of down would move it to
  // 1970.
  const auto before_epoch = sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{500};
  EXPECT_EQ(timefmt::utc_millis(before_epoch), "1969-12-31T23:59:59.500Z");
}

TEST(TimeFormat, LocalUsesTheTimeZone) {
  ::setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  // Amsterdam is two hours ahead of UTC in July, so 10:00 becomes 12:00.
  const auto t = sys_days{year{2026} / 7 / 1} + hours{10};
  EXPECT_EQ(timefmt::local(t, "%Y-%m-%d_%H-%M-%S"), "2026-07-01_12-00-00");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Clock, RealSleepStopsEarlyOnRequest) {
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = steady_clock::now();
  // False means that the sleep was cut short. The bound of 30 s leaves room for a slow machine yet
  // stays well below the full 60 s.
  EXPECT_FALSE(real_clock().sleep_for(60s, stop.get_token()));
  EXPECT_LT(steady_clock::now() - start, 30s);
  t.join();
  EXPECT_TRUE(real_clock().sleep_for(1ms));
}

TEST(TaskPool, RunsBlockingTasksSideBySideAndSurvivesThrowingTasks) {
  std::atomic<int> done{0};
  {
    TaskPool pool(8);
    // The exception must end with the task; the later tasks show that the pool still works.
    pool.spawn([] { throw std::runtime_error("boom"); });
    // Four tasks that each wait for the others: only works if they run at the same time.
    std::atomic<int> arrived{0};
    for (int i = 0; i < 4; ++i) {
      pool.spawn([&] {
        ++arrived;
        while (arrived.load() < 4) std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
    EXPECT_EQ(pool.submit([] { return 41 + 1; }).get(), 42);
  }
  // Read after the pool is destroyed, which relies on the destructor waiting for tasks already
  // spawned.
  EXPECT_EQ(done.load(), 4);
}

TEST(TaskPool, ParallelForCoversEachIndexOnceAndNeverWaitsForAFreeThread) {
  TaskPool pool(2);
  std::vector<std::atomic<int>> seen(1000);
  // Slices of 7 do not divide 1000 evenly: 142 full ones leave a last slice of 6, which must stop
  // at the end.
  parallel_for(pool, seen.size(), 7, 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ++seen[i];
  });
  for (const auto& s : seen) EXPECT_EQ(s.load(), 1);

  // Both pool threads busy until the loop is done: the caller must do all the work itself.
  std::atomic<bool> release{false};
  for (int i = 0; i < 2; ++i)
    pool.spawn([&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
  std::atomic<int> ran{0};
  parallel_for(pool, 100, 1, 2, [&](std::size_t, std::size_t) { ++ran; });
  EXPECT_EQ(ran.load(), 100);
  // Set only after the loop has returned; a loop that waited for a pool thread would never get
  // here.
  release = true;

  EXPECT_THROW(parallel_for(pool, 50, 5, 2,
                            [](std::size_t begin, std::size_t) {
                              // With slices of 5, the one starting at 20 is the fifth, so the
                              // error comes from the middle of the work and must still reach the
                              // caller.
                              if (begin == 20) throw std::runtime_error("slice failed");
                            }),
               std::runtime_error);
}

TEST(Log, LinesCarryTheTag) {
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  log::line("REC", "Paused after {} s", 12);
  // Cleared before the vector goes out of scope, because the sink holds a reference to it.
  log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[REC] Paused after 12 s");
}

}  // namespace
}  // namespace parlix

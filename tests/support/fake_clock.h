/*
 * Keeps a steady and a wall time behind one mutex, for code that takes a Clock. Sleeping and
 * advance() move both times by the same amount, while set_wall() shifts the wall time alone, as a
 * clock correction would.
 */
#pragma once
// A manual clock: sleeps return at once and move the clock forward, so waits of minutes or
// hours take no real time. Thread-safe.
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace parlix::testing {

class FakeClock final : public Clock {
 public:
  steady_point now() const override {
    std::lock_guard l(m_);
    return steady_;
  }
  wall_point wall_now() const override {
    std::lock_guard l(m_);
    return wall_;
  }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    // A stop already requested means no sleep: neither time moves and nothing is recorded.
    if (stop.stop_requested()) return false;
    std::lock_guard l(m_);
    sleeps_.push_back(d);
    steady_ += std::chrono::duration_cast<steady_point::duration>(d);
    wall_ += std::chrono::duration_cast<wall_point::duration>(d);
    return true;
  }
  // Unlike sleep_for(), this leaves no entry in sleeps(), which therefore lists just what the code
  // under test asked for.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(m_);
    steady_ += std::chrono::duration_cast<steady_point::duration>(d);
    wall_ += std::chrono::duration_cast<wall_point::duration>(d);
  }
  void set_wall(wall_point t) {
    std::lock_guard l(m_);
    wall_ = t;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard l(m_);
    return sleeps_;
  }

 private:
  mutable std::mutex m_;
  steady_point steady_{std::chrono::hours(1000)};
  wall_point wall_{std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(9)};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace parlix::testing

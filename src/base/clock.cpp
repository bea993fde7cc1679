/*
 * Implements Clock on the standard clocks, with a sleep that a stop token can cut short.
 */
#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace parlix {
namespace {

class RealClock final : public Clock {
 public:
  steady_point now() const override { return std::chrono::steady_clock::now(); }
  wall_point wall_now() const override { return std::chrono::system_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // wait_for returns false after a time-out and after a stop alike, so stop_requested decides
    // the result.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace parlix

#pragma once
// Time seams. Code that waits or measures takes a Clock&, so tests can run a two-hour cap or a
// long time-out in milliseconds with a manual clock.
#include <chrono>
#include <stop_token>

namespace parlix {

class Clock {
 public:
  using steady_point = std::chrono::steady_clock::time_point;
  using wall_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual steady_point now() const = 0;
  virtual wall_point wall_now() const = 0;
  // Sleeps for d, or until stop is requested. Returns false when it was stopped early.
  virtual bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

// The process's real clocks.
Clock& real_clock();

}  // namespace parlix

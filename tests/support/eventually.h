#pragma once
// Waits on a condition that another thread or process makes true and that nothing signals to
// the test. Every wait has the same bound: long enough that only a fault reaches it, on a loaded
// two-core machine with a sanitizer build beside the tests as well, so a slow machine makes a
// test slower, never red. A wait that runs out says which condition it waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace parlix::testing {

inline constexpr std::chrono::seconds kWaitBound{120};

// Passes once `done` answers true, calling `step` between two looks; fails when `limit` has
// passed first, naming `what` and the time waited.
inline ::testing::AssertionResult wait_until(std::string_view what, const std::function<bool()>& done,
                                             const std::function<void()>& step,
                                             std::chrono::milliseconds limit = kWaitBound) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited > limit)
      return ::testing::AssertionFailure()
             << "waited " << std::chrono::duration_cast<std::chrono::seconds>(waited).count() << " s for: " << what;
    step();
  }
  return ::testing::AssertionSuccess();
}

// The same, looking again every 10 ms.
inline ::testing::AssertionResult eventually(std::string_view what, const std::function<bool()>& done,
                                             std::chrono::milliseconds limit = kWaitBound) {
  return wait_until(
      what, done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }, limit);
}

// Unnamed: true once `done` answers true, false when `limit` has passed first. New waits name
// their condition (above).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitBound) {
  return static_cast<bool>(eventually("the condition", done, limit));
}

}  // namespace parlix::testing

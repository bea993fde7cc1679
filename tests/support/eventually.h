#pragma once
// A wait on a condition that another thread or process makes true and that nothing signals to
// the test: it looks again every 10 ms.
#include <chrono>
#include <functional>
#include <thread>

namespace parlix::testing {

// True once `done` answers true; false when `limit` has passed first.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace parlix::testing

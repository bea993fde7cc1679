/*
 * Merges notifications into one flag: three notify_one calls before a wait let only one wait
 * through.
 */
#include "jobs/wake_up.h"

namespace parlix::jobs {

void WakeUp::notify_one() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool WakeUp::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait(lock, stop, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

}  // namespace parlix::jobs

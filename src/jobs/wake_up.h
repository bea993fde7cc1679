#pragma once
// The wake-up of a job worker: a notification given while nobody waits is kept (one permit), so
// the next wait ends at once and no job queued in between is overlooked.
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace parlix::jobs {

class WakeUp {
 public:
  void notify_one();
  // Waits for a permit and takes it; false when stop was requested first.
  bool wait(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

}  // namespace parlix::jobs

/*
 * Runs posted jobs in order through two queues: SerialQueue is drained by a foreign loop it wakes,
 * OwnThreadQueue by its own thread. Both take a job out under the lock and run it unlocked, so a
 * job may post further jobs without deadlock.
 */
#include "app/main_thread.h"

#include "base/log.h"

namespace parlix::app {
namespace {

void run_job(const MainJob& job) {
  try {
    job();
  } catch (const std::exception& ex) {
    log::line("MAIN", "main-thread job failed: {}", ex.what());
  } catch (...) {
    log::write_line("MAIN", "main-thread job failed");
  }
}

}  // namespace

SerialQueue::SerialQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void SerialQueue::post(MainJob job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // One wake covers all posts until drain() finds the queue empty.
    wake = !scheduled_;
    scheduled_ = true;
  }
  if (wake) wake_();
}

void SerialQueue::drain() {
  for (;;) {
    MainJob job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        // Cleared under the lock that saw the queue empty; otherwise a post in between would skip
        // its wake and its job would be stranded.
        scheduled_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_job(job);
  }
}

OwnThreadQueue::OwnThreadQueue() : thread_([this](std::stop_token stop) { run(stop); }) {}

OwnThreadQueue::~OwnThreadQueue() {
  thread_.request_stop();
  thread_.join();
}

void OwnThreadQueue::post(MainJob job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void OwnThreadQueue::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, stop, [&] { return !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopped with nothing left
    MainJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
  }
}

}  // namespace parlix::app

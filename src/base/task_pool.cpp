#include "base/task_pool.h"

#include "base/log.h"

namespace parlix {

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ > queue_.size() - 1) {
    wake_.notify_one();
  } else if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }
}

void TaskPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool got = wake_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!got) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& ex) {
      log::line("TASK", "task failed: {}", ex.what());
    } catch (...) {
      log::write_line("TASK", "task failed");
    }
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

}  // namespace parlix

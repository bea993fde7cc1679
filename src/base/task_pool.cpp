#include "base/task_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>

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

namespace {

// Shared with the helpers, which may start only after the call has returned: such a helper
// finds no slice left and touches nothing of the caller's.
struct ParallelRun {
  std::atomic<std::size_t> next{0};
  std::size_t slices = 0;
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;
  std::exception_ptr failure;
};

void take_slices(ParallelRun& run, std::size_t count, std::size_t grain,
                 const std::function<void(std::size_t, std::size_t)>& body) {
  for (std::size_t slice = run.next++; slice < run.slices; slice = run.next++) {
    std::exception_ptr failure;
    try {
      body(slice * grain, std::min(count, (slice + 1) * grain));
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(run.mutex);
    if (failure && !run.failure) run.failure = failure;
    if (++run.done == run.slices) run.all_done.notify_all();
  }
}

}  // namespace

void parallel_for(TaskPool& pool, std::size_t count, std::size_t grain, std::size_t helpers,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  auto run = std::make_shared<ParallelRun>();
  run->slices = (count + grain - 1) / grain;
  helpers = std::min(helpers, run->slices - 1);
  for (std::size_t h = 0; h < helpers; ++h) {
    // The body is reached only through a slice the caller still waits for.
    pool.spawn([run, count, grain, &body] { take_slices(*run, count, grain, body); });
  }
  take_slices(*run, count, grain, body);
  std::unique_lock lock(run->mutex);
  run->all_done.wait(lock, [&] { return run->done == run->slices; });
  if (run->failure) std::rethrow_exception(run->failure);
}

std::size_t spare_cores() {
  // The cores this process may run on (a container or taskset can give it fewer than the
  // machine has): more helpers than those only take turns with each other and the rest.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  const unsigned cores = usable > 0 ? static_cast<unsigned>(usable) : std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 0;
}

}  // namespace parlix

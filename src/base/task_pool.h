#pragma once
// The task pool for command bodies and background tasks. Threads are started on demand, so a
// task that blocks on a long request never holds up another; idle threads end after a while.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace parlix {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 64, std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~TaskPool();  // waits for queued and running tasks
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    spawn([task] { (*task)(); });
    return fut;
  }

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_exit_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs body(begin, end) over [0, count) in slices of `grain`, on the calling thread and on up
// to `helpers` pool threads, and returns once every slice has run. The caller takes slices
// too, so the call finishes even when no pool thread ever becomes free. The first exception a
// slice throws is rethrown here after all slices have ended.
void parallel_for(TaskPool& pool, std::size_t count, std::size_t grain, std::size_t helpers,
                  const std::function<void(std::size_t, std::size_t)>& body);

// Helpers worth starting for work spread over every core: one fewer than the cores.
std::size_t spare_cores();

}  // namespace parlix

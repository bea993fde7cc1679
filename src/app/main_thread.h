#pragma once
// Posting work to the main thread, where all window, web-view and tray calls happen. One
// ordered queue: jobs run one at a time, in the order they were posted, whichever threads
// posted them. Posting never blocks on the main thread and never runs the job inline.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace parlix::app {

using MainJob = std::function<void()>;

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `job` to run on the main thread; safe from any thread, the main thread included.
  virtual void post(MainJob job) = 0;
};

// Shares `object` so that it ends on the main thread (the one with id `main_id`, which runs what
// `main` is posted) whichever thread lets go of it last: a last release elsewhere is posted there.
// For what holds objects of the toolkit or the web engine, which only their own thread may end.
template <class T>
std::shared_ptr<T> share_ending_on_main(MainThread& main, std::thread::id main_id, std::unique_ptr<T> object) {
  return std::shared_ptr<T>(object.release(), [&main, main_id](T* held) {
    if (std::this_thread::get_id() == main_id) {
      delete held;
      return;
    }
    // Owned by the job, so a queue that ends without running it still frees the object.
    main.post([owned = std::shared_ptr<T>(held)] {});
  });
}

// The ordered queue behind a main loop. `wake` is called (from the posting thread) whenever the
// queue goes from empty to non-empty; the loop answers by calling drain() on its thread.
class SerialQueue final : public MainThread {
 public:
  explicit SerialQueue(std::function<void()> wake);
  void post(MainJob job) override;
  // Runs the queued jobs in order until the queue is empty, including jobs they post. A job
  // that throws is logged and the rest still run.
  void drain();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<MainJob> jobs_;
  bool scheduled_ = false;
};

// A main thread of its own, for hosts without a GUI loop and for tests. The destructor runs
// what is queued, then joins.
class OwnThreadQueue final : public MainThread {
 public:
  OwnThreadQueue();
  ~OwnThreadQueue() override;
  void post(MainJob job) override;
  bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<MainJob> jobs_;
  std::jthread thread_;
};

}  // namespace parlix::app

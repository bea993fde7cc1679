#include "app/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace parlix::app {
namespace {

TEST(SerialQueue, WakesOnceAndDrainsInPostedOrderIncludingNestedPosts) {
  int wakes = 0;
  SerialQueue queue([&] { ++wakes; });
  std::vector<int> order;
  queue.post([&] {
    order.push_back(1);
    queue.post([&] { order.push_back(3); });
  });
  queue.post([&] { throw std::runtime_error("job fails"); });
  queue.post([&] { order.push_back(2); });
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(order.empty()) << "posting never runs the job inline";
  queue.drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  queue.post([] {});
  EXPECT_EQ(wakes, 2);
}

TEST(OwnThreadQueue, RunsJobsFromManyThreadsInEachThreadsOrder) {
  std::vector<std::pair<int, int>> seen;
  std::thread::id main_id;
  {
    OwnThreadQueue queue;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) queue.post([&, t, i] { seen.emplace_back(t, i); });
      });
    for (auto& p : posters) p.join();
    std::promise<std::thread::id> id;
    queue.post([&] { id.set_value(std::this_thread::get_id()); });
    main_id = id.get_future().get();
  }  // the destructor runs what is queued
  EXPECT_NE(main_id, std::this_thread::get_id());
  ASSERT_EQ(seen.size(), 800U);
  std::vector<int> next(4, 0);
  for (const auto& [t, i] : seen) EXPECT_EQ(i, next[t]++);
}

// Runs `job` on the queue's thread and waits for it.
void run_there(MainThread& queue, const std::function<void()>& job) {
  std::promise<void> done;
  queue.post([&] {
    job();
    done.set_value();
  });
  done.get_future().get();
}

// An object shared by the main thread and a worker ends on the main thread whichever lets go
// last: at once when that is the main thread, through the queue when it is the worker.
TEST(ShareEndingOnMain, EndsOnTheMainThreadWhicheverThreadLetsGoLast) {
  struct Marked {
    std::atomic<std::thread::id>* ended_on;
    ~Marked() { *ended_on = std::this_thread::get_id(); }
  };
  for (const bool worker_last : {true, false}) {
    SCOPED_TRACE(worker_last ? "the worker lets go last" : "the main thread lets go last");
    OwnThreadQueue queue;
    std::thread::id main_id;
    run_there(queue, [&] { main_id = std::this_thread::get_id(); });
    std::atomic<std::thread::id> ended_on{};
    std::shared_ptr<Marked> mains = share_ending_on_main(queue, main_id, std::make_unique<Marked>(&ended_on));
    std::shared_ptr<Marked> workers = mains;
    const auto main_lets_go = [&] { run_there(queue, [&] { mains.reset(); }); };
    const auto worker_lets_go = [&] { std::thread([&] { workers.reset(); }).join(); };
    if (worker_last) {
      main_lets_go();
      worker_lets_go();
      run_there(queue, [] {});  // after what the release posted
    } else {
      worker_lets_go();
      EXPECT_EQ(ended_on.load(), std::thread::id());
      main_lets_go();
    }
    EXPECT_EQ(ended_on.load(), main_id);
  }
  // A queue that ends with the release still in it frees the object all the same.
  std::atomic<std::thread::id> ended_on{};
  {
    SerialQueue never_drained([] {});
    std::thread([&] {
      share_ending_on_main(never_drained, std::thread::id(), std::make_unique<Marked>(&ended_on));
    }).join();
    EXPECT_EQ(ended_on.load(), std::thread::id());
  }
  EXPECT_EQ(ended_on.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace parlix::app

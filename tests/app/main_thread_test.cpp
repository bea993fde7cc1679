#include "app/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

}  // namespace
}  // namespace parlix::app

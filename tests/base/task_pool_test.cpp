#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/task_pool.h"

namespace parlix {
namespace {
using namespace std::chrono;

TEST(TaskPool, RunsBlockingTasksSideBySideAndSurvivesThrowingTasks) {
  std::atomic<int> done{0};
  {
    TaskPool pool(8);
    pool.spawn([] { throw std::runtime_error("boom"); });
    // Four tasks that each wait for the others: only works if they run at the same time.
    std::atomic<int> arrived{0};
    for (int i = 0; i < 4; ++i) {
      pool.spawn([&] {
        ++arrived;
        while (arrived.load() < 4) std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
    EXPECT_EQ(pool.submit([] { return 41 + 1; }).get(), 42);
  }
  EXPECT_EQ(done.load(), 4);
}

TEST(TaskPool, ParallelForCoversEachIndexOnceAndNeverWaitsForAFreeThread) {
  TaskPool pool(2);
  std::vector<std::atomic<int>> seen(1000);
  parallel_for(pool, seen.size(), 7, 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ++seen[i];
  });
  for (const auto& s : seen) EXPECT_EQ(s.load(), 1);

  // Both pool threads busy until the loop is done: the caller must do all the work itself.
  std::atomic<bool> release{false};
  for (int i = 0; i < 2; ++i)
    pool.spawn([&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
  std::atomic<int> ran{0};
  parallel_for(pool, 100, 1, 2, [&](std::size_t, std::size_t) { ++ran; });
  EXPECT_EQ(ran.load(), 100);
  release = true;

  EXPECT_THROW(parallel_for(pool, 50, 5, 2,
                            [](std::size_t begin, std::size_t) {
                              if (begin == 20) throw std::runtime_error("slice failed");
                            }),
               std::runtime_error);
}

// One fewer than the cores the process may run on, not than the machine has: a thread held to
// one core, or to two, gets no helper or one.
TEST(TaskPool, SpareCoresAreThoseTheProcessMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &before)) allowed.push_back(cpu);
  for (std::size_t count = 1; count <= std::min<std::size_t>(2, allowed.size()); ++count) {
    SCOPED_TRACE(count);
    cpu_set_t held;
    CPU_ZERO(&held);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &held);
    ASSERT_EQ(::sched_setaffinity(0, sizeof held, &held), 0);
    EXPECT_EQ(spare_cores(), count - 1);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(spare_cores(), allowed.size() - 1);
}

}  // namespace
}  // namespace parlix

/*
 * These tests fix how a channel hands values from sending threads to one receiver and how each end
 * learns that the other is gone. The receiver sees the channel as closed once every sender is
 * destroyed, and a sender gets a failure once the receiver is destroyed, even while it waits for
 * room.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace parlix {
namespace {
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromSeveralProducersAndClosesWhenSendersGo) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread owns a copy of the sender. The original is dropped below, since the receive loop
    // would never end while it lived.
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 100; ++i) tx.send(p * 1000 + i);
    });
  }
  { auto drop = std::move(tx); }
  // Starting at -1 lets item 0 pass the check for a greater number.
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    // A value holds its producer and its item: 2037 is item 37 of producer 2.
    const int p = *v / 1000, i = *v % 1000;
    EXPECT_GT(i, last[p]);  // per-producer order kept
    last[p] = i;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 400);
  EXPECT_EQ(rx.recv_for(1ms).status, RecvStatus::closed);
}

TEST(Channel, RecvForTellsValueTimeoutAndClosed) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_EQ(rx.recv_for(5ms).status, RecvStatus::timeout);
  tx.send("x");
  auto got = rx.recv_for(5ms);
  ASSERT_EQ(got.status, RecvStatus::value);
  EXPECT_EQ(*got.value, "x");
  std::thread late([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send("late");
  });
  auto waited = rx.recv_for(5s);
  EXPECT_EQ(waited.status, RecvStatus::value);
  late.join();
  // The thread owned the only sender, so this returns closed without using up the five seconds.
  EXPECT_EQ(rx.recv_for(5s).status, RecvStatus::closed);
}

TEST(Channel, BoundedTrySendReportsFullAndClosed) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_EQ(tx.try_send(3), TrySend::full);
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::sent);
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.try_send(5), TrySend::closed);
  EXPECT_FALSE(tx.send(6));
}

TEST(Channel, BlockedSenderWakesWhenReceiverGoes) {
  auto [tx, rx] = bounded_channel<int>(1);
  tx.send(1);
  std::optional<Receiver<int>> holder(std::move(rx));
  std::thread t([&] { holder.reset(); });
  EXPECT_FALSE(tx.send(2));  // would block forever if the receiver's end did not wake it
  t.join();
}

}  // namespace
}  // namespace parlix

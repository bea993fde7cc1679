/*
 * Passes values between threads through one queue that both ends share by shared_ptr and guard
 * with one mutex. Senders wait on not_full and the receiver on not_empty. Each end's destructor
 * records its going under the lock and wakes the other side, so a blocked call returns instead of
 * waiting for ever. Values still queued outlive the senders but not the receiver.
 */
#pragma once
// Multi-producer, single-consumer channels. The channel closes for the receiver once every
// Sender is gone and the queue is drained, and for the senders once the Receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace parlix {

// Only a bounded channel can report full.
enum class TrySend { sent, full, closed };
enum class RecvStatus { value, timeout, closed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set when status is value
};

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  // Counts the Sender objects that hold this state; at 0 an empty queue means closed.
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  // The count stays as it is: the source is left null, and its destructor then does nothing.
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  // Takes its argument by value, so it serves copy and move alike. After the swap the old state
  // leaves with the parameter, whose destructor lowers that channel's count.
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->not_empty.notify_all();
  }

  // Queues the value, waiting for room on a bounded channel. False when the receiver is gone.
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    // An unbounded channel passes at once. On a bounded one the receiver's going also ends the
    // wait, hence the second test below, which drops the value.
    state_->not_full.wait(lock, [&] {
      return !state_->receiver_alive || state_->capacity == 0 || state_->queue.size() < state_->capacity;
    });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_one();
    return true;
  }

  // Queues the value only if there is room now.
  TrySend try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return TrySend::closed;
    if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) return TrySend::full;
    state_->queue.push_back(std::move(value));
    state_->not_empty.notify_one();
    return TrySend::sent;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    // Wakes all blocked senders, since each must see that the receiver is gone and return false.
    state_->not_full.notify_all();
  }

  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    // A non-empty queue is enough even with no senders left, so remaining values are delivered
    // before nullopt.
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop(lock);
  }

  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    const bool ready =
        state_->not_empty.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) return {RecvStatus::timeout, std::nullopt};
    auto v = pop(lock);
    // Ready but empty can only mean that the last sender has gone.
    if (!v) return {RecvStatus::closed, std::nullopt};
    return {RecvStatus::value, std::move(v)};
  }

  // With a zero time-out the condition is still tested, so a queued value is returned and an empty
  // open channel gives timeout.
  Received<T> try_recv() { return recv_for(std::chrono::seconds(0)); }

 private:
  // The unused lock parameter reminds callers that the mutex must be held.
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->not_full.notify_one();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  // A capacity of 0 in the state means unbounded, so a request for 0 becomes 1.
  s->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace parlix

/*
 * Gives each open stream its own queue: deliver builds a frame once and pushes a copy to every
 * stream, and a reader takes them in order with next. Where both locks are held, the list's is
 * taken before the stream's, an order to keep against deadlock.
 */
#include "event_streams.h"

#include <algorithm>

#include "app/bridge/page_channel.h"

namespace parlix::test_host {

void EventStream::push(std::string frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    frames_.push_back(std::move(frame));
  }
  changed_.notify_all();
}

void EventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool EventStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<std::string> EventStream::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || !frames_.empty(); });
  // Closing wins over queued frames: those still waiting are never handed out.
  if (closed_ || frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void EventStreams::deliver(std::string_view event, std::shared_ptr<const std::string> payload_json) {
  const std::string frame = "data: " + app::event_frame(event, *payload_json) + "\n\n";
  std::lock_guard lock(mutex_);
  for (const auto& stream : streams_) stream->push(frame);
}

std::shared_ptr<EventStream> EventStreams::open() {
  auto stream = std::make_shared<EventStream>();
  std::lock_guard lock(mutex_);
  streams_.push_back(stream);
  return stream;
}

void EventStreams::close(const std::shared_ptr<EventStream>& stream) {
  // Closing first wakes a reader waiting in next at once, and later pushes are ignored. After
  // close_all the erase simply finds nothing.
  stream->close();
  std::lock_guard lock(mutex_);
  std::erase(streams_, stream);
}

void EventStreams::close_all() {
  std::lock_guard lock(mutex_);
  for (const auto& stream : streams_) stream->close();
  streams_.clear();
}

}  // namespace parlix::test_host

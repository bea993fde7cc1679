#pragma once
// The test host's page sink: every event the page listens to goes, as one Server-Sent Events
// frame, to each open event stream.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/bridge_messages.h"
#include "app/bridge/event_emitter.h"

namespace parlix::test_host {

class EventStream {
 public:
  void push(std::string frame);
  void close();
  // The next frame; nothing when none came within timeout or the stream is closed.
  std::optional<std::string> next(std::chrono::milliseconds timeout);
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

class EventStreams final : public app::PageSink {
 public:
  explicit EventStreams(app::ListenedEvents& listened) : listened_(listened) {}

  bool listens(std::string_view event) const override { return listened_.contains(event); }
  void deliver(std::string_view event, std::shared_ptr<const std::string> payload_json) override;

  std::shared_ptr<EventStream> open();
  void close(const std::shared_ptr<EventStream>& stream);
  void close_all();

 private:
  app::ListenedEvents& listened_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<EventStream>> streams_;
};

}  // namespace parlix::test_host

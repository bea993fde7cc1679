#pragma once
// The one emitter of the core's named events. An event's payload is serialised once (invalid
// UTF-8 replaced); the core's own listeners of that name are called synchronously on the
// emitting thread, in registration order, then every page sink that listens to the name gets
// the same JSON text. Emitting never throws and never reports a failure: a listener or sink
// that throws is logged and skipped. An event nobody listens to costs no serialisation.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace parlix::app {

struct Event {
  std::string_view name;
  const json::Json& payload;
  const std::string& payload_json;  // the serialised payload every receiver gets
};

// Called on the emitting thread during emit; must return quickly.
using EventListener = std::function<void(const Event&)>;

// Where events reach a page: the window's web view, or the test host's event stream.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // Whether the page currently listens to `event`; called on the emitting thread, so it must be
  // thread-safe and cheap. Events it does not listen to are never delivered.
  virtual bool listens(std::string_view event) const = 0;
  // Hands one event to the page; called on the emitting thread, must not block. Events
  // delivered from one thread must reach the page in the order delivered.
  virtual void deliver(std::string_view event, std::shared_ptr<const std::string> payload_json) = 0;
};

class EventEmitter {
 public:
  using ListenerId = std::uint64_t;

  void emit(std::string_view name, const json::Json& payload) noexcept;

  // A core listener for the event `name`. Safe from any thread, also from inside a listener.
  ListenerId listen(std::string name, EventListener listener);
  void unlisten(ListenerId id);

  void add_sink(std::shared_ptr<PageSink> sink);
  void remove_sink(const PageSink* sink);

 private:
  struct Registration {
    ListenerId id;
    std::string name;
    std::shared_ptr<const EventListener> listener;
  };

  mutable std::mutex mutex_;
  ListenerId next_id_ = 1;
  std::vector<Registration> listeners_;
  std::vector<std::shared_ptr<PageSink>> sinks_;
};

}  // namespace parlix::app

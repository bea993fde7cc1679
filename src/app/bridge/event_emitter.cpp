/*
 * Keeps named listeners and page sinks under one mutex and fans each event out to them. emit
 * copies the matching receivers while it holds the lock and calls them after releasing it, so a
 * callback may register or unregister without deadlock. The JSON text is made once and shared by
 * the receivers.
 */
#include "app/bridge/event_emitter.h"

#include <algorithm>

#include "base/log.h"

namespace parlix::app {

EventEmitter::ListenerId EventEmitter::listen(std::string name, EventListener listener) {
  std::lock_guard lock(mutex_);
  const ListenerId id = next_id_++;
  listeners_.push_back({id, std::move(name), std::make_shared<const EventListener>(std::move(listener))});
  return id;
}

// An emit that copied its receivers earlier may still call this listener after unlisten returns;
// the shared pointer keeps the callback alive until then.
void EventEmitter::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Registration& r) { return r.id == id; });
}

void EventEmitter::add_sink(std::shared_ptr<PageSink> sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void EventEmitter::remove_sink(const PageSink* sink) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [sink](const auto& s) { return s.get() == sink; });
}

void EventEmitter::emit(std::string_view name, const json::Json& payload) noexcept {
  try {
    std::vector<std::shared_ptr<const EventListener>> listeners;
    std::vector<std::shared_ptr<PageSink>> sinks;
    {
      std::lock_guard lock(mutex_);
      for (const auto& r : listeners_)
        if (r.name == name) listeners.push_back(r.listener);
      sinks = sinks_;
    }
    // Trims the local copy, not sinks_. A sink whose listens throws counts as not listening for
    // this event.
    std::erase_if(sinks, [name](const auto& s) {
      try {
        return !s->listens(name);
      } catch (...) {
        return true;
      }
    });
    if (listeners.empty() && sinks.empty()) return;

    auto text = std::make_shared<const std::string>(json::dump(payload));
    // The event only borrows name, payload and text; a listener that needs them after it returns
    // must copy them.
    const Event event{name, payload, *text};
    for (const auto& listener : listeners) {
      try {
        (*listener)(event);
      } catch (const std::exception& ex) {
        log::line("EVENT", "listener of {} failed: {}", name, ex.what());
      } catch (...) {
        log::line("EVENT", "listener of {} failed", name);
      }
    }
    for (const auto& sink : sinks) {
      try {
        sink->deliver(name, text);
      } catch (const std::exception& ex) {
        log::line("EVENT", "delivering {} failed: {}", name, ex.what());
      } catch (...) {
        log::line("EVENT", "delivering {} failed", name);
      }
    }
  } catch (...) {
    // Out of memory while copying the registrations: the event is dropped.
  }
}

}  // namespace parlix::app

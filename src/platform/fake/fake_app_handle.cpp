/*
 * Stores what the core asks of the shell in vectors and a counter that a test reads back later,
 * while the window state the core asks about is whatever the test last set. One mutex guards all
 * of it, and the getters return copies, so a result stays unchanged while other threads go on
 * calling. Emitted events take one more step: they wake wait_for_event and then go to the listener
 * on the emitting thread.
 */
#include "platform/fake/fake_app_handle.h"

namespace parlix::platform::fake {

void FakeAppHandle::emit(std::string_view name, const json::Json& payload) {
  EmittedEvent ev{std::string(name), payload};
  // Copied under the lock but called after its release, so the listener may call back into this
  // object; the mutex is not recursive. A listener replaced in between can still get this one
  // event.
  std::function<void(const EmittedEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(ev);
    listener = listener_;
  }
  changed_.notify_all();
  if (listener) listener(ev);
}

bool FakeAppHandle::main_window_focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

void FakeAppHandle::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({std::string(title), std::string(body)});
}

void FakeAppHandle::refresh_tray_menu(bool recording) {
  std::lock_guard lock(mutex_);
  tray_refreshes_.push_back(recording);
}

void FakeAppHandle::update_tray_language(std::string_view code) {
  std::lock_guard lock(mutex_);
  tray_languages_.emplace_back(code);
}

void FakeAppHandle::emit_hotkey_toggle() {
  {
    // Counted before the event goes out, so whoever has seen the event also finds the count
    // raised. The block ends the lock first because emit takes the same mutex.
    std::lock_guard lock(mutex_);
    ++hotkey_toggles_;
  }
  emit("hotkey-toggle", nullptr);
}

void FakeAppHandle::spawn_mark_activation(std::string_view feature_key) {
  std::lock_guard lock(mutex_);
  activations_.emplace_back(feature_key);
}

void FakeAppHandle::set_main_window_focused(bool focused) {
  std::lock_guard lock(mutex_);
  focused_ = focused;
}

void FakeAppHandle::set_main_window_seen(bool seen) {
  std::lock_guard lock(mutex_);
  seen_ = seen;
}

bool FakeAppHandle::main_window_seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FakeAppHandle::set_listener(std::function<void(const EmittedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<EmittedEvent> FakeAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> FakeAppHandle::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<Notification> FakeAppHandle::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<bool> FakeAppHandle::tray_refreshes() const {
  std::lock_guard lock(mutex_);
  return tray_refreshes_;
}

std::vector<std::string> FakeAppHandle::tray_languages() const {
  std::lock_guard lock(mutex_);
  return tray_languages_;
}

std::vector<std::string> FakeAppHandle::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

int FakeAppHandle::hotkey_toggles() const {
  std::lock_guard lock(mutex_);
  return hotkey_toggles_;
}

bool FakeAppHandle::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts over the whole record, so earlier events count too: with two already recorded, a count
  // of 2 returns at once and a count of 3 needs one more.
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

}  // namespace parlix::platform::fake

#pragma once
// An AppHandle that records every call, for tests and the test host. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace parlix::platform::fake {

struct EmittedEvent {
  std::string name;
  json::Json payload;
};

struct Notification {
  std::string title;
  std::string body;
};

class FakeAppHandle final : public AppHandle {
 public:
  void emit(std::string_view name, const json::Json& payload) override;
  bool main_window_focused() const override;
  bool main_window_seen() const override;
  void notify(std::string_view title, std::string_view body) override;
  void refresh_tray_menu(bool recording) override;
  void update_tray_language(std::string_view code) override;
  void emit_hotkey_toggle() override;
  void spawn_mark_activation(std::string_view feature_key) override;

  void set_main_window_focused(bool focused);
  void set_main_window_seen(bool seen);  // seen until told otherwise
  // Called synchronously for every emitted event, after it is recorded.
  void set_listener(std::function<void(const EmittedEvent&)> listener);

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  std::vector<Notification> notifications() const;
  std::vector<bool> tray_refreshes() const;
  std::vector<std::string> tray_languages() const;
  std::vector<std::string> activations() const;
  int hotkey_toggles() const;

  // Waits until `count` events named `name` have been emitted; false on time-out.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::function<void(const EmittedEvent&)> listener_;
  std::vector<EmittedEvent> events_;
  std::vector<Notification> notifications_;
  std::vector<bool> tray_refreshes_;
  std::vector<std::string> tray_languages_;
  std::vector<std::string> activations_;
  int hotkey_toggles_ = 0;
  bool focused_ = false;
  bool seen_ = true;
};

}  // namespace parlix::platform::fake

#pragma once
// The AppHandle the core's workers get: events go through the one emitter; window facts come
// from the shell (the GTK window, or the test host); the tray through its controller when the
// shell has one; first-steps marks through the activation marker once start-up installed it;
// notifications through the desktop's notifier. Its owner cuts these outlets with disconnect()
// before any of them goes; a thread still holding the handle then finds calls that do nothing.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/account/activation.h"
#include "app/bridge/event_emitter.h"
#include "app/tray/tray_controller.h"
#include "platform/app_handle.h"
#include "platform/notifier.h"

namespace parlix::app {

class ShellAppHandle final : public platform::AppHandle {
 public:
  // `main_window_focused` and `main_window_seen` are called from any thread; they must be
  // thread-safe. emitter, tray (null where the shell has none) and what the two reach must stay
  // until disconnect() has returned.
  // notifier: null where the shell has none (notifications are then logged and dropped).
  // main_window_seen: empty where the shell cannot tell (the window then counts as seen).
  ShellAppHandle(EventEmitter& emitter, std::function<bool()> main_window_focused, tray::TrayController* tray = nullptr,
                 std::shared_ptr<platform::Notifier> notifier = nullptr, std::function<bool()> main_window_seen = {});

  void emit(std::string_view name, const json::Json& payload) override;
  bool main_window_focused() const override;
  bool main_window_seen() const override;
  void notify(std::string_view title, std::string_view body) override;
  void refresh_tray_menu(bool recording) override;
  void update_tray_language(std::string_view code) override;
  void emit_hotkey_toggle() override;
  void spawn_mark_activation(std::string_view feature_key) override;

  std::string tray_language() const;

  // Marks sent before this is called are dropped with a log line.
  void set_activation_marker(std::shared_ptr<activation::Marker> marker);

  // Cuts every outlet once the calls under way have returned (each returns promptly): later
  // calls do nothing, and background marks still in flight are cancelled. Any thread but one
  // inside a call of this handle.
  void disconnect();

 private:
  class Use;

  EventEmitter& emitter_;
  std::function<bool()> focused_;
  std::function<bool()> seen_;
  tray::TrayController* tray_;
  std::shared_ptr<platform::Notifier> notifier_;
  mutable std::mutex mutex_;
  std::string tray_language_;
  std::shared_ptr<activation::Marker> marker_;
  // The calls under way, and whether the outlets are still there.
  mutable std::mutex use_mutex_;
  mutable std::condition_variable unused_;
  mutable std::size_t in_use_ = 0;
  bool connected_ = true;
};

}  // namespace parlix::app

#pragma once
// The AppHandle the core's workers get: events go through the one emitter; window facts come
// from the shell (the GTK window, or the test host); the tray through its controller when the
// shell has one; first-steps marks through the activation marker once start-up installed it;
// notifications through the desktop's notifier.
#include <atomic>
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
  // `main_window_focused` is called from any thread; it must be thread-safe.
  // tray: null where the shell has none; it must outlive this handle.
  // notifier: null where the shell has none (notifications are then logged and dropped).
  ShellAppHandle(EventEmitter& emitter, std::function<bool()> main_window_focused,
                 tray::TrayController* tray = nullptr, std::shared_ptr<platform::Notifier> notifier = nullptr);

  void emit(std::string_view name, const json::Json& payload) override;
  bool main_window_focused() const override;
  void notify(std::string_view title, std::string_view body) override;
  void refresh_tray_menu(bool recording) override;
  void update_tray_language(std::string_view code) override;
  void emit_hotkey_toggle() override;
  void spawn_mark_activation(std::string_view feature_key) override;

  std::string tray_language() const;

  // Marks sent before this is called are dropped with a log line.
  void set_activation_marker(std::shared_ptr<activation::Marker> marker);

 private:
  EventEmitter& emitter_;
  std::function<bool()> focused_;
  tray::TrayController* tray_;
  std::shared_ptr<platform::Notifier> notifier_;
  mutable std::mutex mutex_;
  std::string tray_language_;
  std::shared_ptr<activation::Marker> marker_;
};

}  // namespace parlix::app

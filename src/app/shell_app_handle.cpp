/*
 * Hands each call straight to the emitter, window check, tray or notifier, on the caller's own
 * thread. No call is counted or held back, so the emitter and the tray, passed in without
 * ownership, must outlast all use of the handle. A mutex covers just the tray language and the
 * activation marker.
 */
#include "app/shell_app_handle.h"

#include "base/log.h"

namespace parlix::app {

ShellAppHandle::ShellAppHandle(EventEmitter& emitter, std::function<bool()> main_window_focused,
                               tray::TrayController* tray, std::shared_ptr<platform::Notifier> notifier)
    : emitter_(emitter), focused_(std::move(main_window_focused)), tray_(tray), notifier_(std::move(notifier)) {}

void ShellAppHandle::emit(std::string_view name, const json::Json& payload) { emitter_.emit(name, payload); }

// An empty check answers false; the test before the call matters because calling an empty
// std::function throws.
bool ShellAppHandle::main_window_focused() const { return focused_ && focused_(); }

void ShellAppHandle::notify(std::string_view title, std::string_view body) {
  if (notifier_) return notifier_->show(title, body);
  // The body may hold dictated text; only the title goes into the log.
  log::line("notify", "notification failed: this shell has no notifier; dropped \"{}\"", title);
}

void ShellAppHandle::refresh_tray_menu(bool recording) {
  if (tray_)
    tray_->refresh_menu(recording);
  else
    log::line("TRAY", "no tray in this shell; menu refresh (recording={}) skipped", recording);
}

void ShellAppHandle::update_tray_language(std::string_view code) {
  {
    std::lock_guard lock(mutex_);
    tray_language_ = code;
  }
  // Called after the lock is released, so tray code that asks for tray_language() does not
  // deadlock.
  if (tray_) tray_->update_language(code);
}

std::string ShellAppHandle::tray_language() const {
  std::lock_guard lock(mutex_);
  return tray_language_;
}

void ShellAppHandle::emit_hotkey_toggle() { emitter_.emit("hotkey-toggle", nullptr); }

void ShellAppHandle::set_activation_marker(std::shared_ptr<activation::Marker> marker) {
  std::lock_guard lock(mutex_);
  marker_ = std::move(marker);
}

void ShellAppHandle::spawn_mark_activation(std::string_view feature_key) {
  std::shared_ptr<activation::Marker> marker;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the marker alive once the lock is gone, even if
    // set_activation_marker() replaces it meanwhile. While none is set, the mark is logged and
    // dropped, not queued.
    marker = marker_;
  }
  if (marker)
    marker->spawn_mark_activation(feature_key);
  else
    log::line("activation", "background mark '{}' before start-up; dropped", feature_key);
}

}  // namespace parlix::app

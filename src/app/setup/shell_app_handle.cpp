/*
 * Passes the workers' calls on to the emitter, window checks, tray, notifier and activation
 * marker, counting each call in and out through a Use. disconnect() refuses new calls, waits until
 * the count is zero and then stops the marker. One mutex guards the count and the connected flag,
 * the other the tray language and the marker; neither is held while an outlet runs.
 */
#include "app/setup/shell_app_handle.h"

#include "base/log.h"

namespace parlix::app {

// Holds the outlets for the length of one call; false once they are cut.
class ShellAppHandle::Use {
 public:
  explicit Use(const ShellAppHandle& handle) : handle_(handle) {
    // The flag is read and the count raised under one lock, so a call is either refused or seen by
    // disconnect(), with no gap between.
    std::lock_guard lock(handle_.use_mutex_);
    live_ = handle_.connected_;
    if (live_) ++handle_.in_use_;
  }
  ~Use() {
    if (!live_) return;
    std::lock_guard lock(handle_.use_mutex_);
    // With two calls under way the first to end leaves 1 and wakes nobody; the second reaches 0
    // and wakes disconnect(). Notifying under the lock keeps the waiter from returning, and the
    // handle from going, before notify_all() is done.
    if (--handle_.in_use_ == 0) handle_.unused_.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return live_; }

 private:
  const ShellAppHandle& handle_;
  bool live_ = false;
};

ShellAppHandle::ShellAppHandle(EventEmitter& emitter, std::function<bool()> main_window_focused,
                               tray::TrayController* tray, std::shared_ptr<platform::Notifier> notifier,
                               std::function<bool()> main_window_seen)
    : emitter_(emitter),
      focused_(std::move(main_window_focused)),
      seen_(std::move(main_window_seen)),
      tray_(tray),
      notifier_(std::move(notifier)) {}

void ShellAppHandle::emit(std::string_view name, const json::Json& payload) {
  if (Use use{*this}) emitter_.emit(name, payload);
}

bool ShellAppHandle::main_window_focused() const {
  Use use{*this};
  return use && focused_ && focused_();
}

bool ShellAppHandle::main_window_seen() const {
  Use use{*this};
  // A missing check counts as seen only while connected; after the cut the answer is false.
  return use && (!seen_ || seen_());
}

void ShellAppHandle::notify(std::string_view title, std::string_view body) {
  Use use{*this};
  if (!use) return;
  if (notifier_) return notifier_->show(title, body);
  // The body may hold dictated text; only the title goes into the log.
  log::line("notify", "notification failed: this shell has no notifier; dropped \"{}\"", title);
}

void ShellAppHandle::refresh_tray_menu(bool recording) {
  Use use{*this};
  if (!use) return;
  if (tray_)
    tray_->refresh_menu(recording);
  else
    log::line("tray", "menu refresh failed: this shell has no tray (recording={})", recording);
}

void ShellAppHandle::update_tray_language(std::string_view code) {
  {
    std::lock_guard lock(mutex_);
    tray_language_ = code;
  }
  // The language above is stored even after the cut; only the tray call depends on the outlets.
  if (Use use{*this}; use && tray_) tray_->update_language(code);
}

std::string ShellAppHandle::tray_language() const {
  std::lock_guard lock(mutex_);
  return tray_language_;
}

void ShellAppHandle::emit_hotkey_toggle() { emit("hotkey-toggle", nullptr); }

void ShellAppHandle::set_activation_marker(std::shared_ptr<activation::Marker> marker) {
  std::lock_guard lock(mutex_);
  marker_ = std::move(marker);
}

void ShellAppHandle::spawn_mark_activation(std::string_view feature_key) {
  // Held until the marker call returns, so disconnect() cannot reach stop() while a mark is being
  // handed over.
  Use use{*this};
  if (!use) return;
  std::shared_ptr<activation::Marker> marker;
  {
    std::lock_guard lock(mutex_);
    marker = marker_;
  }
  if (marker)
    marker->spawn_mark_activation(feature_key);
  else
    log::line("activation", "background mark '{}' before start-up; dropped", feature_key);
}

void ShellAppHandle::disconnect() {
  {
    std::unique_lock lock(use_mutex_);
    connected_ = false;
    // Waiting releases the mutex, which lets running calls count themselves out. As connected_ is
    // already false, the count can only fall.
    unused_.wait(lock, [&] { return in_use_ == 0; });
  }
  std::shared_ptr<activation::Marker> marker;
  {
    std::lock_guard lock(mutex_);
    marker = std::move(marker_);
  }
  // Its marks in flight are cancelled and waited for; their events find the outlets cut.
  if (marker) marker->stop();
}

}  // namespace parlix::app

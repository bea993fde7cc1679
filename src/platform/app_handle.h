#pragma once
// What the core needs of the application shell, handed to workers and threads at start-up and
// held for the life of the process.
//
// Contract:
// - Every call may come from any thread and returns promptly; none reports a failure to the
//   caller (the shell logs its own failures).
// - emit delivers a named event with its JSON payload to every window and to the core's own
//   listeners; an event nobody listens to is dropped.
// - The shell owns the windows, the tray and the notification service; this object owns
//   nothing the caller must release.
#include <string_view>

#include "base/json.h"

namespace parlix::platform {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Broadcasts event `name` with `payload` (null for none). Failures are ignored.
  virtual void emit(std::string_view name, const json::Json& payload) = 0;

  // True when the window "main" exists, is visible and has the keyboard focus.
  virtual bool main_window_focused() const = 0;

  // True when the window "main" can be seen: mapped and not minimised (it need not have the
  // focus). False while it is closed to the tray or minimised.
  virtual bool main_window_seen() const = 0;

  // One desktop notification. Never fails toward the caller.
  virtual void notify(std::string_view title, std::string_view body) = 0;

  // Posts a rebuild of the tray menu for the given recording state to the main thread.
  virtual void refresh_tray_menu(bool recording) = 0;

  // Remembers the tray language and updates the tray item's title and tooltip.
  virtual void update_tray_language(std::string_view code) = 0;

  // Emits "hotkey-toggle" with a null payload; the page answers with toggle_recording.
  virtual void emit_hotkey_toggle() = 0;

  // Records in the background that the user tried a first-steps feature.
  virtual void spawn_mark_activation(std::string_view feature_key) = 0;
};

}  // namespace parlix::platform

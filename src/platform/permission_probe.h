#pragma once
// What the desktop offers of the facilities the privacy permissions stand for: reading the
// hotkeys' keys, sending the paste keys, a microphone and the computer's own sound.
//
// Contract:
// - Every call asks the system afresh (nothing is cached) and may block for as long as it takes
//   to reach the display, the session bus or the sound server, a few seconds at most; call it
//   from any thread, several calls at once (the permissions view asks all of them together).
// - A facility that cannot be reached counts as absent; no call fails or throws.
// - A key route is named only where keys would really arrive: an X server's extensions under
//   Wayland reach XWayland windows only and count for nothing there.
#include <string_view>

#include "platform/session_kind.h"

namespace parlix::platform {

// How keys are read from, or sent to, the desktop.
enum class KeyRoute {
  none,
  x11,                      // XInput 2 raw events / XTest, in an X11 session
  input_devices,            // the kernel's keyboards under /dev/input (group "input")
  global_shortcuts_portal,  // the desktop portal's GlobalShortcuts, wherever it offers them
  uinput,                   // a virtual keyboard of our own through /dev/uinput
  virtual_keyboard,         // the wlroots virtual-keyboard protocol
  remote_desktop_portal,    // the desktop portal's RemoteDesktop (GNOME, KDE)
};

// "none", "x11", "input_devices", …: the page's and the log's form.
std::string_view key_route_code(KeyRoute route);

class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  // The session the key answers are for.
  virtual DesktopSession session() = 0;
  // How the hotkeys' keys can be read anywhere on the desktop; none when they cannot.
  virtual KeyRoute key_reading() = 0;
  // How paste keys can be sent so that the focused window gets them; none when they cannot.
  virtual KeyRoute key_sending() = 0;
  // The sound server answers and has at least one input source that is not a monitor.
  virtual bool microphone() = 0;
  // The sound server's default output has a monitor source to capture the computer's sound.
  virtual bool system_audio() = 0;
};

}  // namespace parlix::platform

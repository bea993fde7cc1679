#pragma once
// Which kind of desktop session the process runs in, decided once at start-up from the
// environment, so each facility can take the backend that works there.
//
// X11 when XDG_SESSION_TYPE says "x11", or when only DISPLAY is set; Wayland otherwise (an X
// display beside a Wayland one is XWayland, whose keys and clipboard reach X windows only).
// On Wayland the desktop comes from XDG_CURRENT_DESKTOP (a colon-separated list, any case).
#include <optional>
#include <string>
#include <string_view>

#include "platform/session_kind.h"

namespace parlix::platform {

// The variables the choice reads; an unset variable is nullopt.
struct SessionEnvironment {
  std::optional<std::string> session_type{};     // XDG_SESSION_TYPE
  std::optional<std::string> display{};          // DISPLAY
  std::optional<std::string> wayland_display{};  // WAYLAND_DISPLAY
  std::optional<std::string> current_desktop{};  // XDG_CURRENT_DESKTOP
  std::optional<std::string> sway_socket{};      // SWAYSOCK: sway started without a display manager
};

// The process's own environment.
SessionEnvironment read_session_environment();

DesktopSession choose_desktop_session(const SessionEnvironment& environment);

// "X11", "Wayland (gnome)", "Wayland (sway)", …: for the log.
std::string describe(const DesktopSession& session);

}  // namespace parlix::platform

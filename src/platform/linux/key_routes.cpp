#include "platform/linux/key_routes.h"

#include <algorithm>
#include <array>

namespace parlix::platform {
namespace {

using enum KeyRoute;

constexpr std::array kX11 = {x11};
// The kernel's keyboards where the user may read them; else the shortcut portal, wherever the
// desktop's portal offers it (the portal offers only what the desktop's own backend implements).
constexpr std::array kWaylandReading = {input_devices, global_shortcuts_portal};
// GNOME and KDE take keys from outside through the RemoteDesktop portal; mutter has no virtual
// keyboard protocol and KWin offers it to its input method only.
constexpr std::array kPortalDesktopSending = {uinput, remote_desktop_portal};
// The wlroots compositors, and any other that offers the virtual keyboard protocol.
constexpr std::array kWlrootsSending = {uinput, virtual_keyboard};

}  // namespace

DesktopKeyRoutes key_routes(DesktopSession session) {
  if (session.kind == SessionKind::x11) return {kX11, kX11, ShortcutEvents::press_and_release};
  switch (session.desktop) {
    case Desktop::gnome:
    case Desktop::kde: return {kWaylandReading, kPortalDesktopSending, ShortcutEvents::press_only};
    case Desktop::sway:
    case Desktop::wlroots:
    case Desktop::other: return {kWaylandReading, kWlrootsSending, ShortcutEvents::press_and_release};
  }
  return {kWaylandReading, kWlrootsSending, ShortcutEvents::press_and_release};
}

bool has_route(std::span<const KeyRoute> routes, KeyRoute route) {
  return std::ranges::find(routes, route) != routes.end();
}

}  // namespace parlix::platform

#pragma once
// Which routes read the hotkeys' keys and which send the paste keys on each kind of desktop, in
// the order they are tried. The one place this is decided: the key backends are built from it
// and the permission probe answers from it, so the two cannot differ.
#include <span>

#include "platform/permission_probe.h"
#include "platform/session_kind.h"

namespace parlix::platform {

// What the desktop's own keyboard shortcuts report of a key: sway and the wlroots compositors
// run a command on a release too; GNOME's and KDE's custom shortcuts run one on a press only.
enum class ShortcutEvents { press_and_release, press_only };

struct DesktopKeyRoutes {
  std::span<const KeyRoute> reading;  // first that works wins
  std::span<const KeyRoute> sending;  // first that is ready at a paste wins
  ShortcutEvents shortcuts = ShortcutEvents::press_and_release;
};

DesktopKeyRoutes key_routes(DesktopSession session);

// The route is in the list.
bool has_route(std::span<const KeyRoute> routes, KeyRoute route);

}  // namespace parlix::platform

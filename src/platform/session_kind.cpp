/*
 * Names session kinds and desktops with string literals, so the returned views never dangle.
 */
#include "platform/session_kind.h"

namespace parlix::platform {

std::string_view session_kind_code(SessionKind kind) { return kind == SessionKind::x11 ? "x11" : "wayland"; }

std::string_view desktop_code(Desktop desktop) {
  switch (desktop) {
    case Desktop::gnome: return "gnome";
    case Desktop::kde: return "kde";
    case Desktop::sway: return "sway";
    case Desktop::wlroots: return "wlroots";
    case Desktop::other: return "other";
  }
  // Only a value outside the enumerators gets here.
  return "other";
}

}  // namespace parlix::platform

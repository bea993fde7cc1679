#pragma once
// The kind of desktop session the process runs in: what decides which backend each facility
// takes (chosen in platform/linux/desktop/desktop_session.h) and which remedy the user is shown.
#include <string_view>

namespace parlix::platform {

enum class SessionKind { x11, wayland };

// The Wayland desktops whose facilities differ: GNOME (mutter) and KDE (KWin) offer the
// portals; sway and the other wlroots compositors offer the wlroots protocols.
enum class Desktop { gnome, kde, sway, wlroots, other };

struct DesktopSession {
  SessionKind kind = SessionKind::x11;
  Desktop desktop = Desktop::other;  // `other` in every X11 session
  bool operator==(const DesktopSession&) const = default;
};

// "x11", "wayland"; "gnome", "kde", "sway", "wlroots", "other": the page's and the log's form.
std::string_view session_kind_code(SessionKind kind);
std::string_view desktop_code(Desktop desktop);

}  // namespace parlix::platform

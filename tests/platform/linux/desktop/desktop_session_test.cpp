// The session kind and the Wayland desktop chosen from the environment.
#include "platform/linux/desktop/desktop_session.h"

#include <gtest/gtest.h>

namespace parlix::platform {
namespace {

// On X11 the desktop stays `other` even when the environment names one, as the case with DISPLAY
// and GNOME shows.
constexpr DesktopSession kX11{SessionKind::x11, Desktop::other};
constexpr DesktopSession wayland(Desktop d) { return {SessionKind::wayland, d}; }

// A session type of x11 or wayland settles the kind, whatever displays are set. With another type,
// such as tty, or none, a non-empty Wayland display comes before DISPLAY, and with neither the
// answer is Wayland.
TEST(DesktopSession, ChosenFromTheEnvironment) {
  struct Case {
    const char* what;
    // The variables are passed in as values, and those a case leaves out keep their defaults, so
    // the session running the test has no influence.
    SessionEnvironment env;
    DesktopSession expected;
  };
  // Desktop names are split at colons and compared whole, ignoring capitals: "ubuntu:GNOME" passes
  // over its first entry and matches the second, while "GNOMEish" matches nothing. The sway socket
  // decides when no desktop is named; a recognised name such as KDE comes before it.
  const Case cases[] = {
      {"x11 session type", {.session_type = "x11", .display = ":0"}, kX11},
      {"x11 session type wins over a Wayland display", {.session_type = "x11", .wayland_display = "wayland-0"}, kX11},
      {"x11 in capitals", {.session_type = "X11", .display = ":0"}, kX11},
      {"only DISPLAY", {.display = ":1"}, kX11},
      {"startx from a console", {.session_type = "tty", .display = ":0"}, kX11},
      {"only DISPLAY, desktop named", {.display = ":0", .current_desktop = "GNOME"}, kX11},
      {"empty WAYLAND_DISPLAY beside DISPLAY", {.display = ":0", .wayland_display = ""}, kX11},
      {"XWayland beside Wayland",
       {.session_type = "wayland", .display = ":0", .wayland_display = "wayland-0", .current_desktop = "GNOME"},
       wayland(Desktop::gnome)},
      {"Wayland display without a session type",
       {.display = ":0", .wayland_display = "wayland-1", .current_desktop = "sway"},
       wayland(Desktop::sway)},
      {"wayland session type with DISPLAY only", {.session_type = "wayland", .display = ":0"}, wayland(Desktop::other)},
      {"nothing set", {}, wayland(Desktop::other)},
      {"Ubuntu's GNOME", {.session_type = "wayland", .current_desktop = "ubuntu:GNOME"}, wayland(Desktop::gnome)},
      {"GNOME Classic", {.session_type = "wayland", .current_desktop = "GNOME-Classic:GNOME"}, wayland(Desktop::gnome)},
      {"KDE", {.session_type = "wayland", .current_desktop = "KDE"}, wayland(Desktop::kde)},
      {"sway in capitals", {.wayland_display = "wayland-1", .current_desktop = "SWAY"}, wayland(Desktop::sway)},
      {"sway from a console",
       {.wayland_display = "wayland-1", .sway_socket = "/run/user/1000/sway-ipc.sock"},
       wayland(Desktop::sway)},
      {"named desktop wins over the sway socket",
       {.wayland_display = "wayland-1", .current_desktop = "KDE", .sway_socket = "/tmp/sock"},
       wayland(Desktop::kde)},
      {"river", {.wayland_display = "wayland-1", .current_desktop = "river"}, wayland(Desktop::wlroots)},
      {"Hyprland", {.wayland_display = "wayland-1", .current_desktop = "Hyprland"}, wayland(Desktop::wlroots)},
      {"labwc after an unknown name",
       {.wayland_display = "wayland-1", .current_desktop = "wlroots:labwc"},
       wayland(Desktop::wlroots)},
      {"an unknown desktop", {.wayland_display = "wayland-1", .current_desktop = "weston"}, wayland(Desktop::other)},
      {"a name that only starts like one",
       {.wayland_display = "wayland-1", .current_desktop = "GNOMEish"},
       wayland(Desktop::other)},
      {"empty desktop list", {.wayland_display = "wayland-1", .current_desktop = ""}, wayland(Desktop::other)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Kind and desktop are compared together, so a right desktop under the wrong kind fails as
    // well. The message spells out the session that was chosen.
    EXPECT_EQ(choose_desktop_session(c.env), c.expected) << describe(choose_desktop_session(c.env));
  }
}

}  // namespace
}  // namespace parlix::platform

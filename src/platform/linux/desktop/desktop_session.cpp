/*
 * Turns environment variables into a session kind and, on Wayland, a desktop.
 * read_session_environment() makes the getenv calls, and choose_desktop_session() works from the
 * struct alone, so the choice can be tried with made-up values. Names are compared without regard
 * to ASCII case.
 */
#include "platform/linux/desktop/desktop_session.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ranges>

#include <fmt/format.h>

namespace parlix::platform {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer from getenv.
  return std::string(value);
}

// An empty variable counts as unset, so an empty WAYLAND_DISPLAY does not rule out X11.
bool set(const std::optional<std::string>& value) { return value && !value->empty(); }

bool same_word(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folds A to Z only and ignores the locale; other characters must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Compositors built on wlroots, or speaking its protocols (virtual keyboard, data control).
constexpr std::array<std::string_view, 7> kWlrootsDesktops = {"river", "wayfire", "labwc", "Hyprland",
                                                              "dwl",   "hikari",  "cage"};

std::optional<Desktop> desktop_named(std::string_view name) {
  // Ubuntu's "ubuntu:GNOME" and the classic session's "GNOME-Classic:GNOME" name GNOME too.
  if (same_word(name, "GNOME") || same_word(name, "GNOME-Classic")) return Desktop::gnome;
  if (same_word(name, "KDE")) return Desktop::kde;
  if (same_word(name, "sway")) return Desktop::sway;
  if (std::ranges::any_of(kWlrootsDesktops, [&](std::string_view w) { return same_word(name, w); }))
    return Desktop::wlroots;
  // Tells the caller to try the next name in the list, which Desktop::other would cut short.
  return std::nullopt;
}

Desktop wayland_desktop(const SessionEnvironment& env) {
  if (env.current_desktop) {
    // The first known name wins: "ubuntu:GNOME" passes over "ubuntu" and gives gnome.
    for (const auto part : std::views::split(std::string_view(*env.current_desktop), ':'))
      if (const auto d = desktop_named(std::string_view(part.begin(), part.end()))) return *d;
  }
  // Asked only after the names, so a SWAYSOCK that is set does not override a desktop named in the
  // list.
  if (set(env.sway_socket)) return Desktop::sway;
  return Desktop::other;
}

}  // namespace

SessionEnvironment read_session_environment() {
  return {
      .session_type = variable("XDG_SESSION_TYPE"),
      .display = variable("DISPLAY"),
      .wayland_display = variable("WAYLAND_DISPLAY"),
      .current_desktop = variable("XDG_CURRENT_DESKTOP"),
      .sway_socket = variable("SWAYSOCK"),
  };
}

DesktopSession choose_desktop_session(const SessionEnvironment& env) {
  const auto session_type_is = [&](std::string_view kind) {
    return env.session_type && same_word(*env.session_type, kind);
  };
  // An explicit "x11" wins even when WAYLAND_DISPLAY is set.
  if (session_type_is("x11")) return {SessionKind::x11, Desktop::other};
  // startx from a text console leaves XDG_SESSION_TYPE at "tty": the display decides then.
  if (set(env.display) && !set(env.wayland_display) && !session_type_is("wayland"))
    return {SessionKind::x11, Desktop::other};
  // Also the result when neither display is set, or when both are and the type is "tty".
  return {SessionKind::wayland, wayland_desktop(env)};
}

std::string describe(const DesktopSession& session) {
  // The desktop is left out because the choice above does not look for one on X11.
  if (session.kind == SessionKind::x11) return "X11";
  return fmt::format("Wayland ({})", desktop_code(session.desktop));
}

}  // namespace parlix::platform

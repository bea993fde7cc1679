#pragma once
// Paste on a Wayland desktop, made of the parts that desktop has:
// - the clipboard: the X selection through XWayland on GNOME (mutter hands it to Wayland
//   clients); wlr-data-control on sway, KDE and the other wlroots compositors;
// - the keys, the first of the desktop's sending routes (key_routes.h) that can send at the
//   time of the paste: /dev/uinput, the wlroots virtual keyboard, the RemoteDesktop portal;
// - the focus: sway's tree on sway; an XWayland window's class elsewhere, where an X window
//   has the focus; otherwise hidden.
// What is missing makes the paste fail with its reason; nothing reports a paste that did not
// happen.
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/linux/desktop_session.h"
#include "platform/linux/paste_parts.h"
#include "platform/paste_target.h"

namespace parlix::platform {

struct WaylandPasteEnvironment {
  Desktop desktop = Desktop::other;
  bool x_display = false;             // DISPLAY is set (XWayland)
  std::filesystem::path sway_socket;  // SWAYSOCK; empty when unset
  std::filesystem::path uinput = "/dev/uinput";
  // Where the RemoteDesktop portal's restore token is kept; empty: none is kept.
  std::filesystem::path restore_token;
};

// The process's own environment.
WaylandPasteEnvironment read_wayland_paste_environment(Desktop desktop);

std::shared_ptr<PasteTarget> make_wayland_paste_target(const WaylandPasteEnvironment& environment);

// Sends with the first sender that is ready at each paste; fails with every sender's reason
// when none is.
std::unique_ptr<KeySender> make_first_ready_keys(std::vector<std::unique_ptr<KeySender>> senders);

// A clipboard that refuses every text, with the reason.
std::unique_ptr<ClipboardOwner> make_missing_clipboard(std::string reason);

}  // namespace parlix::platform

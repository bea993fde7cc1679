#pragma once
// The clipboard and the primary selection through wlr-data-control (sway, the other wlroots
// compositors, KDE), on the backend's own Wayland connection: no focused surface and no input
// serial are needed, which is why GTK's own clipboard is refused there.
#include <memory>

#include "platform/linux/keys/paste_parts.h"
#include "platform/linux/wayland/wayland_connection.h"

namespace parlix::platform {

// The connection must offer data control (has_data_control()).
std::unique_ptr<ClipboardOwner> make_wlr_data_control_clipboard(std::shared_ptr<WaylandConnection> connection);

}  // namespace parlix::platform

#pragma once
// Keys through the wlroots virtual keyboard (zwp_virtual_keyboard_v1) on the backend's own
// Wayland connection. The keyboard carries the user's whole keymap, as the compositor hands it
// out: a keymap of only a few keys would become the seat's and reach XWayland, whose key grabs
// would then break. The modifier state is sent explicitly, since wlroots does not derive it
// from a virtual keyboard's keys.
//
// The keyboard is made, with its keymap, when the sender is: on a seat that had no keyboard
// it becomes the seat's first, and the windows bind it before the first paste. Keys go only
// after the compositor has the keymap (a round trip), and a paste whose keys the compositor
// did not take (the connection ended on an error) fails.
#include <memory>

#include "platform/linux/paste_parts.h"
#include "platform/linux/wayland_connection.h"

namespace parlix::platform {

std::unique_ptr<KeySender> make_wlr_virtual_keyboard(std::shared_ptr<WaylandConnection> connection);

}  // namespace parlix::platform

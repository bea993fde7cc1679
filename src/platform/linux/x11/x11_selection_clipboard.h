#pragma once
// The clipboard and the primary selection owned as X11 selections, on a display connection and
// a thread of this object's own: under XWayland on GNOME, mutter hands an X client's selection
// to the Wayland clients as well. Serves UTF8_STRING, text/plain;charset=utf-8 and TARGETS
// (and the older text types) to whoever asks, for as long as it owns them.
#include <memory>

#include "platform/linux/keys/paste_parts.h"

namespace parlix::platform {

std::unique_ptr<ClipboardOwner> make_x11_selection_clipboard();

}  // namespace parlix::platform

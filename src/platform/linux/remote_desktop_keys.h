#pragma once
// Keys through the desktop's RemoteDesktop portal (GNOME, KDE), by keysym: the session is
// opened at the first paste (the desktop may ask the user then) and kept for the process's
// life; one the desktop closed is opened anew at the next paste. On the session bus, through
// GIO's D-Bus.
#include <memory>

#include "platform/linux/paste_parts.h"

namespace parlix::platform {

std::unique_ptr<KeySender> make_remote_desktop_keys();

}  // namespace parlix::platform

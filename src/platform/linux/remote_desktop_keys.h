#pragma once
// Keys through the desktop's RemoteDesktop portal (GNOME, KDE), by keysym: the session is
// opened at the first paste (the desktop may ask the user then) and kept for the process's
// life; one the desktop closed is opened anew at the next paste. On the session bus, through
// GIO's D-Bus.
//
// The permission is asked to persist (persist_mode 2, until the user revokes it): the restore
// token the portal hands back is kept in `restore_token` (readable by the user alone, replaced
// whenever a new one comes) and the next session starts with it, so the dialog comes once. A
// token the portal refuses is dropped and the dialog asked for once more.
#include <filesystem>
#include <memory>

#include "platform/linux/paste_parts.h"

namespace parlix::platform {

// `restore_token` empty: no token is kept or read.
std::unique_ptr<KeySender> make_remote_desktop_keys(std::filesystem::path restore_token = {});

}  // namespace parlix::platform

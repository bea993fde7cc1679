#pragma once
// Global keys in a Wayland session, where the display server hands keys only to the window
// with the focus. First the kernel's input devices (every desktop); where no keyboard can be
// read there, the desktop's shortcut portal where the desktop has one (KDE); else start()
// fails with a reason that names the remedy.
#include <memory>

#include "platform/global_keys.h"
#include "platform/linux/desktop_session.h"

namespace parlix::platform {

// The keyboards of /dev/input, and on KDE the shortcut portal.
std::shared_ptr<GlobalKeys> make_wayland_global_keys(Desktop desktop);

// The same over the given backends; `portal` may be null (no portal on this desktop).
std::shared_ptr<GlobalKeys> make_wayland_global_keys(std::shared_ptr<GlobalKeys> reader,
                                                     std::shared_ptr<GlobalKeys> portal);

}  // namespace parlix::platform

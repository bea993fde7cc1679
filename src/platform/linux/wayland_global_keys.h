#pragma once
// Global keys in a Wayland session, where the display server hands keys only to the window
// with the focus. First the kernel's input devices (every desktop); where no keyboard can be
// read there, the desktop's shortcut portal wherever the portal offers it (key_routes.h); else
// start() fails with a reason that names the remedy, for a desktop whose shortcuts run a
// command on a press only the dictation toggle.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/global_keys.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/input_device_keys.h"
#include "platform/linux/key_routes.h"

namespace parlix::platform {

// Names the keys by what the user's layout types on them, as the X11 backend does: Alt+R is the
// key that types "r", wherever Dvorak or AZERTY put it. `keymap` gives the layout's latest
// keymap (XKB text, as the compositor hands it out); while it gives none, or for a key the
// keymap leaves empty, the key's position names it.
KeyNamer layout_key_namer(std::function<std::string()> keymap);

// The keyboards of `input_folder`, named by the compositor's keymap, then the shortcut portal
// where the desktop's routes have it.
std::shared_ptr<GlobalKeys> make_wayland_global_keys(Desktop desktop,
                                                     const std::filesystem::path& input_folder = "/dev/input");

// The same over the given backends; `portal` may be null (no portal on this desktop).
std::shared_ptr<GlobalKeys> make_wayland_global_keys(std::shared_ptr<GlobalKeys> reader,
                                                     std::shared_ptr<GlobalKeys> portal,
                                                     ShortcutEvents events = ShortcutEvents::press_and_release);

}  // namespace parlix::platform

#pragma once
// Global keys through the desktop's shortcuts portal (org.freedesktop.portal.GlobalShortcuts
// on the session bus), for Wayland desktops that offer it where the input devices cannot be
// read. Each chord with a key is bound as one shortcut, with the chord as its preferred
// trigger; the desktop may ask the user to confirm or change it. Activated and Deactivated
// become a press and a release of the chord's key with the chord's modifiers held, so the
// hotkey gestures stay those of a keyboard.
//
// The portal tells of its shortcuts only: the held modifiers are never reported on their
// own, so a hotkey of modifiers alone (Super+Alt) cannot work here. start() fails when no
// chord has a key, and says so in the log otherwise.
#include <memory>
#include <string>

#include "platform/global_keys.h"

namespace parlix::platform {

std::shared_ptr<GlobalKeys> make_global_shortcuts_portal();

// The chord in the trigger form the shortcuts portal documents ("LOGO+ALT+space", "CTRL+SHIFT+F1");
// empty when its key has no name there.
std::string shortcut_trigger(const KeyChord& chord);

}  // namespace parlix::platform

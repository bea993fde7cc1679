#pragma once
// Global keys on X11: every key press and release is observed through XInput2 raw events on
// the root window; the hotkey chords are also grabbed with XGrabKey (with the Caps Lock and
// Num Lock variants) so the focused application does not receive them.
#include <memory>

#include "platform/global_keys.h"

namespace parlix::platform {

std::shared_ptr<GlobalKeys> make_x11_global_keys();

// The X key symbol of a virtual key code (space, letters, digits, Return, Escape, Tab, F1-F12);
// 0 for others. And the reverse, kUnknownKey for others.
unsigned long keysym_for_key(std::uint16_t key);
std::uint16_t key_for_keysym(unsigned long keysym);

}  // namespace parlix::platform

#pragma once
// Keys through a virtual keyboard device of the kernel's (/dev/uinput), which every compositor
// reads like a physical one. The device, named kOwnVirtualKeyboardName (the hotkeys' keyboard
// reader leaves it out), is made at the first paste and kept. The keys are found in the user's
// layout, so Ctrl+V presses the key that types "v" there.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/keys/paste_parts.h"

namespace parlix::platform {

// keymap: the user's keymap in the XKB text format, asked at each paste; empty for the rule
// names of the environment.
std::unique_ptr<KeySender> make_uinput_keys(std::filesystem::path device, std::function<std::string()> keymap);

}  // namespace parlix::platform

#pragma once
// Global keys read from the kernel's input devices (the event* files of a folder, normally
// /dev/input), for sessions where the display server tells nobody about keys it does not
// deliver to them. Every keyboard is read, devices that appear or go are followed (inotify on
// the folder), and the modifier state is kept here, left and right apart, per device. Keys
// are only observed: the devices are not grabbed, so the focused application gets them too.
// Reading the devices needs read access to them (group `input` on Debian); Parlix's own
// virtual keyboard is skipped, so the keys its paste sends never count as hotkeys.
#include <linux/input.h>

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/global_keys.h"

namespace parlix::platform {

// The name under which Parlix's own uinput keyboard appears.
inline constexpr std::string_view kOwnVirtualKeyboardName = "Parlix virtual keyboard";

using InputKeyBits = std::bitset<KEY_CNT>;

// What the reader asks of an opened device. The real one asks the kernel (ioctls); tests feed
// FIFOs and answer from a table.
struct InputDeviceFacts {
  std::string name;
  InputKeyBits keys;  // the key codes the device can send
};

class InputDeviceQuery {
 public:
  virtual ~InputDeviceQuery() = default;
  // The device's name and keys; nullopt when `fd` is no input device. `file` is the device's
  // file name in the folder ("event3").
  virtual std::optional<InputDeviceFacts> describe(int fd, std::string_view file) const = 0;
  // The keys held down now, asked after the kernel dropped events; nullopt when unknown.
  virtual std::optional<InputKeyBits> held_keys(int fd) const = 0;
};

std::shared_ptr<const InputDeviceQuery> make_evdev_query();

// A keyboard has letters and a space bar: mice, power buttons, lid switches and the media
// keys of a headset do not count.
bool is_keyboard(const InputKeyBits& keys);

// The virtual key code of the hotkey texts for an evdev key code (the key's position, as the
// hotkey codes are); kUnknownKey for keys the hotkeys cannot name.
std::uint16_t key_for_evdev_code(unsigned code);

// Names a pressed key (its evdev code) with the hotkeys' key code. Called on the watch thread.
using KeyNamer = std::function<std::uint16_t(unsigned evdev_code)>;

// `namer` names the keys other than the modifiers (which go by their position); by default by
// the key's position, as key_for_evdev_code does.
std::shared_ptr<GlobalKeys> make_input_device_keys(std::string folder, std::shared_ptr<const InputDeviceQuery> query,
                                                   KeyNamer namer = key_for_evdev_code);

}  // namespace parlix::platform

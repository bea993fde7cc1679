#pragma once
// System-wide keyboard watching for the hotkeys.
//
// Contract:
// - start() takes the key chords to keep from the focused application (grabbed) and a
//   handler, and watches the whole keyboard on a thread of its own until the object is
//   dropped. It fails with a short reason when the keyboard cannot be watched at all; a chord
//   that cannot be grabbed is logged and only observed.
// - Keys are the layout-neutral virtual key codes of the hotkey texts (space 49, "a" 0, ...);
//   keys without such a code are reported as kUnknownKey.
// - The handler is called on the watch thread, in the order the keys happened: on_key for
//   every key press (auto-repeats flagged) and release other than of a modifier key, with the
//   modifiers held at that moment; on_modifiers whenever the held modifier set changes.
// - Modifiers: Super counts as cmd, Alt as option; there is no fn on this keyboard model.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::platform {

inline constexpr std::uint16_t kUnknownKey = 0xffff;

struct KeyModifiers {
  bool cmd = false;
  bool shift = false;
  bool ctrl = false;
  bool option = false;

  bool operator==(const KeyModifiers&) const = default;
};

struct KeyChord {
  std::uint16_t key = 0;
  KeyModifiers modifiers;
};

struct KeyHandler {
  std::function<void(std::uint16_t key, const KeyModifiers& held, bool down, bool auto_repeat)> on_key;
  std::function<void(const KeyModifiers& held)> on_modifiers;
};

class KeyWatch {
 public:
  virtual ~KeyWatch() = default;  // stops the watch thread and releases the grabs
  // False when the watch can only observe: the chords also reach the focused application.
  virtual bool keeps_grabs_from_focus() const { return true; }
  // Where the keys come from, for the log ("X11", "the kernel's input devices", ...).
  virtual std::string_view source() const = 0;
};

class GlobalKeys {
 public:
  virtual ~GlobalKeys() = default;
  // The backend and the ways it will try, for the log.
  virtual std::string backend() const = 0;
  virtual std::expected<std::unique_ptr<KeyWatch>, std::string> start(std::vector<KeyChord> grabs,
                                                                      KeyHandler handler) = 0;
};

}  // namespace parlix::platform

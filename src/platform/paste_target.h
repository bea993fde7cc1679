#pragma once
// What pasting at the cursor needs of the desktop: the held modifiers, the clipboard, and
// synthetic key presses that reach the application with the keyboard focus.
//
// Contract:
// - ready() fails with a short reason when key presses cannot be synthesised (no display, no
//   XTest extension); the other calls may then fail too.
// - set_clipboard makes the text the plain-text clipboard content and returns once it is owned
//   (the previous content is not restored). An empty text empties the clipboard.
// - press_escape and press_paste post one key press and release each (Escape; Ctrl+V) to the
//   focused window and return once they are sent, not once they are handled.
// - Every call may come from any thread except the GTK main thread, and blocks it briefly.
#include <expected>
#include <string>
#include <string_view>

namespace parlix::platform {

struct HeldModifiers {
  bool cmd = false;  // Super
  bool shift = false;
  bool option = false;  // Alt
  bool ctrl = false;

  bool any() const { return cmd || shift || option || ctrl; }
};

class PasteTarget {
 public:
  virtual ~PasteTarget() = default;
  virtual std::expected<void, std::string> ready() = 0;
  virtual HeldModifiers held_modifiers() = 0;
  virtual std::expected<void, std::string> set_clipboard(std::string_view text) = 0;
  virtual std::expected<void, std::string> press_escape() = 0;
  virtual std::expected<void, std::string> press_paste() = 0;
};

}  // namespace parlix::platform

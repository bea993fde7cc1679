#pragma once
// What pasting at the cursor needs of the desktop: the held modifiers, the clipboard, and
// synthetic key presses that reach the application with the keyboard focus.
//
// Contract:
// - ready() fails with a short reason when key presses cannot be synthesised (no display, no
//   XTest extension, no way to send keys on this Wayland desktop); the other calls may then
//   fail too.
// - focus() names the window with the keyboard focus by its class (X11: WM_CLASS of the
//   top-level window the focus is in; sway: the Wayland app id as both names); no window when
//   the focused window has no class (X11: also when the focus follows the pointer). Where the
//   session says that no window has the focus (sway: an empty workspace), the sight is
//   `no_window`; where it does not say which application has the focus (a Wayland window on
//   GNOME or KDE), `hidden`.
// - set_clipboard makes the text the plain-text clipboard content (with Selection::
//   clipboard_and_primary the primary selection's too) and returns once the desktop took it
//   (the previous content is not restored); it fails when the desktop refused it. An empty text
//   empties the clipboard.
// - press_escape and press_paste post one key press and release each (Escape; the chosen paste
//   keys) to the focused window and return once they are sent, not once they are handled; they
//   fail when no key can be sent. press_paste also fails, sending nothing, when the session says
//   no window has the focus: keys sent then reach nothing.
// - Every call may come from any thread except the GTK main thread, and blocks it briefly.
#include <expected>
#include <optional>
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

// WM_CLASS: the instance name and the class name ("xterm", "XTerm").
struct WindowClass {
  std::string instance;
  std::string name;
};

// Whether the session tells which window has the keyboard focus.
enum class FocusSight { known, hidden, no_window };

struct Focus {
  FocusSight sight = FocusSight::known;
  std::optional<WindowClass> window;  // with `known` only
};

enum class Selection { clipboard, clipboard_and_primary };

// The keys that paste the clipboard: most applications take Ctrl+V; terminal emulators give
// Ctrl+V to the program inside and paste with Ctrl+Shift+V; xterm pastes the primary
// selection with Shift+Insert.
enum class PasteKeys { ctrl_v, ctrl_shift_v, shift_insert };

class PasteTarget {
 public:
  virtual ~PasteTarget() = default;
  virtual std::expected<void, std::string> ready() = 0;
  virtual HeldModifiers held_modifiers() = 0;
  virtual Focus focus() = 0;
  virtual std::expected<void, std::string> set_clipboard(std::string_view text, Selection selection) = 0;
  virtual std::expected<void, std::string> press_escape() = 0;
  virtual std::expected<void, std::string> press_paste(PasteKeys keys) = 0;
};

}  // namespace parlix::platform

#pragma once
// Puts a text at the cursor of whatever application has the keyboard focus: the text goes on
// the clipboard, then the keys that application pastes with are synthesised (Ctrl+V, or a
// terminal emulator's own keys). Blocks for at least 230 ms (up to about 3.3 s
// while the user still holds modifiers), so it never runs on the main thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "platform/paste_target.h"

namespace parlix::clipboard {

// How to paste into a window, chosen by its WM_CLASS.
struct PastePlan {
  platform::PasteKeys keys = platform::PasteKeys::ctrl_v;
  platform::Selection selection = platform::Selection::clipboard;
  bool terminal = false;
};

// Terminal emulators (xterm, GNOME Terminal, Konsole, xfce4-terminal, Alacritty, kitty, Tilix,
// Terminator and the like, by instance or class name, in any case) get their paste keys; xterm
// and rxvt paste the primary selection, so it is set as well. Anything else: Ctrl+V.
PastePlan paste_plan(const std::optional<platform::WindowClass>& focused);

// Where the session does not say which window has the focus: the keys that paste in the most
// applications, terminals included (GTK, Qt, chromium and terminal emulators all paste on
// Shift+Insert, some from the primary selection, so both are set).
inline constexpr PastePlan kHiddenFocusPlan{platform::PasteKeys::shift_insert,
                                            platform::Selection::clipboard_and_primary, false};

// "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert".
std::string_view key_names(platform::PasteKeys keys);

// Ways to paste; dictation and re-paste hold one.
class Paster {
 public:
  virtual ~Paster() = default;
  virtual std::expected<void, std::string> paste_at_cursor(std::string_view text) = 0;
};

// The desktop paste: waits for the modifiers to be released (the hotkey that started the
// dictation may still be down), dismisses a menu that a held Alt may have opened (not in a
// terminal, where Escape would reach the program inside), sets the clipboard and presses the
// focused window's paste keys. Success means the desktop took the clipboard and the keys were
// sent; the log says which.
class DesktopPaster final : public Paster {
 public:
  DesktopPaster(platform::PasteTarget& target, Clock& clock) : target_(target), clock_(clock) {}
  std::expected<void, std::string> paste_at_cursor(std::string_view text) override;

 private:
  platform::PasteTarget& target_;
  Clock& clock_;
};

}  // namespace parlix::clipboard

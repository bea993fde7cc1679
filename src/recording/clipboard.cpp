/*
 * Turns a focused window into a paste recipe and carries it out. The window's names are looked up
 * in a fixed table of terminal emulators, giving the keys to press, the selections to fill and
 * whether Escape must be held back. The paste itself runs as a strict sequence: check that keys
 * can be sent, wait for the user's modifiers to come up, look at the focus, fill the clipboard,
 * press the keys. Pauses between the steps give the desktop time to take in one before the next.
 */
#include "recording/clipboard.h"

#include <chrono>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "base/try.h"

namespace parlix::clipboard {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kModifierPoll{20};
constexpr int kModifierPolls = 150;  // 3 s
// The fixed pauses add up to 150 + 80 = 230 ms, with 50 more after an Escape; a full modifier wait
// adds 150 * 20 = 3000 ms, 3280 ms in all.
constexpr milliseconds kSettle{150};
constexpr milliseconds kAfterEscape{50};
constexpr milliseconds kAfterClipboard{80};

using platform::PasteKeys;
using platform::Selection;

struct Terminal {
  std::string_view name;  // instance or class name, lower case
  PasteKeys keys;
};
// Names are compared whole against lower-cased input, so an entry with a capital letter would not
// match, and "st" does not catch longer names that begin with it.
constexpr Terminal kTerminals[] = {
    {"xterm", PasteKeys::shift_insert},
    {"uxterm", PasteKeys::shift_insert},
    {"rxvt", PasteKeys::shift_insert},
    {"urxvt", PasteKeys::shift_insert},
    {"gnome-terminal", PasteKeys::ctrl_shift_v},
    {"gnome-terminal-server", PasteKeys::ctrl_shift_v},
    {"kgx", PasteKeys::ctrl_shift_v},
    {"org.gnome.console", PasteKeys::ctrl_shift_v},
    {"org.gnome.ptyxis", PasteKeys::ctrl_shift_v},
    {"konsole", PasteKeys::ctrl_shift_v},
    {"yakuake", PasteKeys::ctrl_shift_v},
    {"xfce4-terminal", PasteKeys::ctrl_shift_v},
    {"alacritty", PasteKeys::ctrl_shift_v},
    {"kitty", PasteKeys::ctrl_shift_v},
    {"tilix", PasteKeys::ctrl_shift_v},
    {"com.gexperts.tilix", PasteKeys::ctrl_shift_v},
    {"terminator", PasteKeys::ctrl_shift_v},
    {"mate-terminal", PasteKeys::ctrl_shift_v},
    {"lxterminal", PasteKeys::ctrl_shift_v},
    {"qterminal", PasteKeys::ctrl_shift_v},
    {"terminology", PasteKeys::ctrl_shift_v},
    {"sakura", PasteKeys::ctrl_shift_v},
    {"guake", PasteKeys::ctrl_shift_v},
    {"tilda", PasteKeys::ctrl_shift_v},
    {"st", PasteKeys::ctrl_shift_v},
    {"st-256color", PasteKeys::ctrl_shift_v},
    {"org.wezfurlong.wezterm", PasteKeys::ctrl_shift_v},
    {"wezterm", PasteKeys::ctrl_shift_v},
    {"deepin-terminal", PasteKeys::ctrl_shift_v},
    {"io.elementary.terminal", PasteKeys::ctrl_shift_v},
    {"foot", PasteKeys::ctrl_shift_v},
    {"com.mitchellh.ghostty", PasteKeys::ctrl_shift_v},
};

}  // namespace

PastePlan paste_plan(const std::optional<platform::WindowClass>& focused) {
  if (!focused) return {};
  const std::string instance = text::to_lower(focused->instance);
  const std::string name = text::to_lower(focused->name);
  for (const auto& terminal : kTerminals) {
    // Either name is enough: a window with instance "work" and class "XTerm" still matches
    // "xterm".
    if (terminal.name != instance && terminal.name != name) continue;
    return {terminal.keys,
            terminal.keys == PasteKeys::shift_insert ? Selection::clipboard_and_primary : Selection::clipboard, true};
  }
  return {};
}

std::string_view key_names(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::ctrl_v: return "Ctrl+V";
    case PasteKeys::ctrl_shift_v: return "Ctrl+Shift+V";
    case PasteKeys::shift_insert: return "Shift+Insert";
  }
  return "Ctrl+V";
}

std::expected<void, std::string> DesktopPaster::paste_at_cursor(std::string_view text) {
  // Checked before anything is touched, so a desktop that cannot send keys leaves the clipboard as
  // it was.
  if (auto ready = target_.ready(); !ready) {
    log::line("CLIPBOARD", "Auto-paste failed: cannot synthesise key presses ({}).", ready.error());
    log::line("CLIPBOARD",
              "   Pasting at the cursor needs a way to send keys: XTest on X11; /dev/uinput, the wlroots "
              "virtual keyboard or the RemoteDesktop portal on Wayland.");
    return std::unexpected("Accessibility permission missing");
  }
  // Read before the wait, because once the loop has seen the keys released there is no trace left
  // that Alt was down.
  const bool option_held = target_.held_modifiers().option;
  // The modifiers are read before the count is checked, so released keys cost no sleep. After 150
  // sleeps the paste goes ahead even with keys still held.
  for (int polls = 0; target_.held_modifiers().any(); ++polls) {
    if (polls == kModifierPolls) {
      log::line("CLIPBOARD", "Timeout waiting for modifier release");
      break;
    }
    clock_.sleep_for(kModifierPoll);
  }
  clock_.sleep_for(kSettle);
  // Asked at the moment of pasting: the user may have moved to another window while speaking.
  const auto focus = target_.focus();
  const bool seen = focus.sight == platform::FocusSight::known;
  // The hidden-focus plan has terminal set to false although the window may be one, which is why
  // the Escape test below also asks for seen.
  const PastePlan plan = seen ? paste_plan(focus.window) : kHiddenFocusPlan;
  // Escape only where it is known not to reach a terminal's program.
  if (option_held && seen && !plan.terminal) {
    TRY(target_.press_escape());
    clock_.sleep_for(kAfterEscape);
  }
  // The text has to be in place before the keys go out, or the application would paste the
  // previous contents.
  TRY(target_.set_clipboard(text, plan.selection));
  clock_.sleep_for(kAfterClipboard);
  TRY(target_.press_paste(plan.keys));
  // A plan with terminal set comes from a match in paste_plan, which needs a window, so
  // focus.window holds a value in this branch.
  if (plan.terminal)
    log::line("CLIPBOARD", "Pasted into the terminal {} with {}{}", focus.window->name, key_names(plan.keys),
              plan.selection == Selection::clipboard_and_primary ? " (primary selection set as well)" : "");
  else if (!seen)
    log::line("CLIPBOARD", "Pasted with {} (primary selection set as well; the focused window is not known)",
              key_names(plan.keys));
  else
    log::line("CLIPBOARD", "Pasted with {}", key_names(plan.keys));
  return {};
}

}  // namespace parlix::clipboard

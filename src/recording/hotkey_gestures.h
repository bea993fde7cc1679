#pragma once
// The gestures of the four hotkeys, fed with the keyboard as the hotkey backend sees it:
// presses and releases of keys (grabbed or observed) and changes of the held modifiers.
// Push-to-talk sends Start and Stop; re-paste and language fire on a key press, or for a
// modifier-only hotkey on the release of exactly that set when nothing else was pressed
// meanwhile; the recording toggle calls its callback.
//
// One instance is shared by every event source; each call takes one lock for a few flag
// changes and releases it before sending.
#include <functional>
#include <mutex>
#include <optional>

#include "base/channel.h"
#include "recording/hotkeys.h"

namespace parlix::hotkeys {

struct HotkeySet {
  std::optional<ParsedHotkey> toggle;
  std::optional<ParsedHotkey> push_to_talk;
  std::optional<ParsedHotkey> repaste;
  std::optional<ParsedHotkey> lang;
};

// What the desktop's own shortcuts hand over (`parlix --toggle-recording`, …): each does what
// its hotkey does. The dictation toggle is push-to-talk for desktops whose shortcuts fire on a
// press only: its first call presses, the next releases.
enum class ShortcutAction { toggle_recording, ptt_press, ptt_release, toggle_dictation, repaste, toggle_language };

struct HotkeyState {
  bool ptt_shortcut_down = false;
  bool ptt_key_down = false;
  bool ptt_mods_down = false;
  bool toggle_fired = false;
  bool repaste_armed = false;
  bool lang_armed = false;
  bool tap_cancelled = false;
};

class HotkeyGestures {
 public:
  HotkeyGestures(HotkeySet hotkeys, Sender<PttEvent> ptt, Sender<Repaste> repaste, Sender<LangToggle> lang,
                 std::function<void()> toggle);

  // A key press with the modifiers held at that moment. True when it matched a hotkey (the
  // backend then keeps it from the focused application).
  bool key_down(std::uint16_t key, const Modifiers& held, bool auto_repeat);
  // A key release; true when it ended push-to-talk.
  bool key_up(std::uint16_t key);
  // The held modifier set changed.
  void modifiers_changed(const Modifiers& held);
  // A desktop shortcut fired. A press while the shortcut's push-to-talk is down (the desktop
  // repeats a held key) and a release without a press change nothing; the dictation toggle is
  // the press while the shortcut's push-to-talk is up, else the release.
  void shortcut(ShortcutAction action);

  const HotkeySet& hotkeys() const { return hotkeys_; }
  HotkeyState state() const;

 private:
  enum class Action { none, ptt_start, toggle, repaste, lang };
  // Returns whether the tap gesture fired.
  bool track_tap(const std::optional<ParsedHotkey>& hotkey, bool& armed, const Modifiers& held);

  HotkeySet hotkeys_;
  Sender<PttEvent> ptt_;
  Sender<Repaste> repaste_;
  Sender<LangToggle> lang_;
  std::function<void()> toggle_;
  mutable std::mutex mutex_;
  HotkeyState state_;
};

}  // namespace parlix::hotkeys

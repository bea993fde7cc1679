#pragma once
// Installs the four hotkeys once at start-up: parses the texts, grabs the key hotkeys and
// feeds the whole keyboard into the gestures until the manager is dropped. Never fails: every
// problem is logged and the hotkeys that could be set up work. A changed hotkey takes effect at
// the next start.
#include <functional>
#include <memory>
#include <string_view>

#include "base/channel.h"
#include "platform/global_keys.h"
#include "recording/hotkey_gestures.h"

namespace parlix::hotkeys {

struct HotkeyTexts {
  std::string_view toggle;
  std::string_view push_to_talk;
  std::string_view repaste;
  std::string_view lang;
};

class HotkeyManager {
 public:
  static HotkeyManager register_hotkeys(platform::GlobalKeys& keys, const HotkeyTexts& texts, Sender<PttEvent> ptt,
                                        Sender<Repaste> repaste, Sender<LangToggle> lang, std::function<void()> toggle);
  bool watching() const { return watch_ != nullptr; }
  // A desktop shortcut, into the same gestures the keyboard feeds; works without a watch.
  void shortcut(ShortcutAction action) { gestures_->shortcut(action); }

 private:
  HotkeyManager() = default;
  std::unique_ptr<HotkeyGestures> gestures_;
  std::unique_ptr<platform::KeyWatch> watch_;  // dropped first: it calls into the gestures
};

// The hotkeys with a key, as chords to grab; those needing fn cannot be pressed here.
std::vector<platform::KeyChord> chords_to_grab(const HotkeySet& set);

}  // namespace parlix::hotkeys

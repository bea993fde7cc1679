/*
 * Turns key presses, key releases, modifier changes and desktop shortcut calls into push-to-talk,
 * re-paste, language and recording-toggle actions. Each entry point compares its input with the
 * configured hotkeys, updates the shared flags under one mutex, and logs and sends once the lock
 * is released. Push-to-talk can be held by the hotkey and by a desktop shortcut at once; separate
 * flags record each hold, so Start goes out with the first and Stop with the last. Modifier-only
 * re-paste and language hotkeys pass through an armed state and fire on release, while a
 * modifier-only toggle fires as soon as its set is complete.
 */
#include "recording/hotkey_gestures.h"

#include "base/log.h"

namespace parlix::hotkeys {
namespace {

// The held set must be equal, not merely include the wanted one: with Cmd+Space configured,
// Cmd+Shift+Space does not match.
bool matches_key(const std::optional<ParsedHotkey>& h, std::uint16_t key, const Modifiers& held) {
  return h && h->key && *h->key == key && h->modifiers == held;
}

bool modifier_only(const std::optional<ParsedHotkey>& h) { return h && !h->key && h->modifiers.any(); }

// Every modifier of `wanted` is held (others may be too).
bool all_held(const Modifiers& wanted, const Modifiers& held) {
  return (!wanted.cmd || held.cmd) && (!wanted.shift || held.shift) && (!wanted.ctrl || held.ctrl) &&
         (!wanted.option || held.option) && (!wanted.fn_key || held.fn_key);
}

}  // namespace

HotkeyGestures::HotkeyGestures(HotkeySet hotkeys, Sender<PttEvent> ptt, Sender<Repaste> repaste,
                               Sender<LangToggle> lang, std::function<void()> toggle)
    : hotkeys_(hotkeys),
      ptt_(std::move(ptt)),
      repaste_(std::move(repaste)),
      lang_(std::move(lang)),
      toggle_(std::move(toggle)) {}

HotkeyState HotkeyGestures::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool HotkeyGestures::key_down(std::uint16_t key, const Modifiers& held, bool auto_repeat) {
  Action action = Action::none;
  bool matched = true;
  {
    std::lock_guard lock(mutex_);
    // Runs before any matching, so a key that belongs to no hotkey spoils the tap too. With
    // re-paste on Cmd+Option, pressing Cmd+Option+V and letting go fires nothing.
    if (state_.repaste_armed || state_.lang_armed) state_.tap_cancelled = true;
    if (matches_key(hotkeys_.push_to_talk, key, held)) {
      // A repeat, or a second press with no release between, still counts as matched but starts
      // nothing.
      if (!auto_repeat && !state_.ptt_key_down) {
        state_.ptt_key_down = true;
        // Held through a desktop shortcut already: the dictation runs.
        if (!state_.ptt_shortcut_down) action = Action::ptt_start;
      }
    } else if (matches_key(hotkeys_.toggle, key, held)) {
      if (!auto_repeat) action = Action::toggle;
    } else if (matches_key(hotkeys_.repaste, key, held)) {
      if (!auto_repeat) action = Action::repaste;
    } else if (matches_key(hotkeys_.lang, key, held)) {
      if (!auto_repeat) action = Action::lang;
    } else {
      matched = false;
    }
  }
  // The lock is released by now: the mutex is not recursive, so a toggle callback that called back
  // into this object would deadlock under it.
  switch (action) {
    case Action::ptt_start:
      log::line("HOTKEYS", "keyDown \u2192 PTT Start");
      ptt_.send(PttEvent::Start);
      break;
    case Action::toggle:
      log::line("HOTKEYS", "keyDown \u2192 toggle");
      toggle_();
      break;
    case Action::repaste:
      log::line("HOTKEYS", "keyDown \u2192 repaste");
      repaste_.send({});
      break;
    case Action::lang:
      log::line("HOTKEYS", "keyDown \u2192 lang toggle");
      lang_.send({});
      break;
    case Action::none: break;
  }
  return matched;
}

bool HotkeyGestures::key_up(std::uint16_t key) {
  const auto& ptt = hotkeys_.push_to_talk;
  // Modifiers are not compared on release, because they may be let go before the key. With
  // Cmd+Space, releasing Cmd and then Space still ends push-to-talk.
  if (!ptt || !ptt->key || *ptt->key != key) return false;
  {
    std::lock_guard lock(mutex_);
    // The key went down without starting push-to-talk, for instance with other modifiers held, so
    // its release is not claimed.
    if (!state_.ptt_key_down) return false;
    state_.ptt_key_down = false;
    if (state_.ptt_shortcut_down) return true;  // the shortcut's release ends it
  }
  log::line("HOTKEYS", "keyUp \u2192 PTT Stop");
  ptt_.send(PttEvent::Stop);
  return true;
}

// The caller holds the mutex, and `armed` refers to one of the flags it guards. For Cmd+Option:
// Cmd alone does nothing, Cmd+Option arms, and dropping back to Cmd disarms and fires; releasing
// Cmd afterwards finds the tap disarmed and does nothing.
bool HotkeyGestures::track_tap(const std::optional<ParsedHotkey>& hotkey, bool& armed, const Modifiers& held) {
  if (!modifier_only(hotkey)) return false;
  const Modifiers& wanted = hotkey->modifiers;
  if (held == wanted) {
    // Cleared only on arming, not on each return to the exact set. After Cmd+Option, adding Shift
    // and removing it again leaves the tap cancelled.
    if (!armed) state_.tap_cancelled = false;
    armed = true;
    return false;
  }
  if (!armed) return false;
  if (all_held(wanted, held)) {
    state_.tap_cancelled = true;  // an extra modifier joined
    return false;
  }
  armed = false;
  return !state_.tap_cancelled;
}

void HotkeyGestures::modifiers_changed(const Modifiers& held) {
  std::optional<PttEvent> ptt;
  bool repaste = false, lang = false, toggle = false;
  {
    std::lock_guard lock(mutex_);
    const auto& p = hotkeys_.push_to_talk;
    // At most one branch acts on a change. The order matters because track_tap also updates its
    // flags: a change taken by an earlier branch is not seen by the later ones.
    if (modifier_only(p) && held == p->modifiers && !state_.ptt_mods_down) {
      state_.ptt_mods_down = true;
      if (!state_.ptt_shortcut_down) ptt = PttEvent::Start;
    } else if (modifier_only(p) && held != p->modifiers && state_.ptt_mods_down) {
      state_.ptt_mods_down = false;
      if (!state_.ptt_shortcut_down) ptt = PttEvent::Stop;
    } else if (track_tap(hotkeys_.repaste, state_.repaste_armed, held)) {
      repaste = true;
    } else if (track_tap(hotkeys_.lang, state_.lang_armed, held)) {
      lang = true;
    } else if (held.any()) {
      // The flag stays set until a change with no modifiers held reaches the last branch. Going
      // from Cmd+Option to Cmd and back therefore toggles once, not twice.
      if (modifier_only(hotkeys_.toggle) && held == hotkeys_.toggle->modifiers && !state_.toggle_fired) {
        state_.toggle_fired = true;
        toggle = true;
      }
    } else {
      state_.toggle_fired = false;
    }
  }
  if (ptt) {
    log::line("HOTKEYS", "flagsChanged \u2192 PTT {}", *ptt == PttEvent::Start ? "Start" : "Stop");
    ptt_.send(*ptt);
  }
  if (repaste) {
    log::line("HOTKEYS", "flagsChanged \u2192 repaste (mod tap)");
    repaste_.send({});
  }
  if (lang) {
    log::line("HOTKEYS", "flagsChanged \u2192 lang toggle (mod tap)");
    lang_.send({});
  }
  if (toggle) toggle_();
}

void HotkeyGestures::shortcut(ShortcutAction action) {
  switch (action) {
    case ShortcutAction::ptt_press:
    case ShortcutAction::ptt_release:
    case ShortcutAction::toggle_dictation: {
      bool press = action == ShortcutAction::ptt_press;
      {
        std::lock_guard lock(mutex_);
        // The toggle becomes the opposite of the current shortcut state, read under the same lock
        // that then changes it, so the no-change check below does not stop it.
        if (action == ShortcutAction::toggle_dictation) press = !state_.ptt_shortcut_down;
        if (state_.ptt_shortcut_down == press) return;
        state_.ptt_shortcut_down = press;
        // The hotkey is held too: one dictation, from the first press to the last release.
        if (state_.ptt_key_down || state_.ptt_mods_down) return;
      }
      log::line("HOTKEYS", "shortcut \u2192 PTT {}", press ? "Start" : "Stop");
      ptt_.send(press ? PttEvent::Start : PttEvent::Stop);
      return;
    }
    case ShortcutAction::toggle_recording:
      log::line("HOTKEYS", "shortcut \u2192 toggle");
      toggle_();
      return;
    case ShortcutAction::repaste:
      log::line("HOTKEYS", "shortcut \u2192 repaste");
      repaste_.send({});
      return;
    case ShortcutAction::toggle_language:
      log::line("HOTKEYS", "shortcut \u2192 lang toggle");
      lang_.send({});
      return;
  }
}

}  // namespace parlix::hotkeys

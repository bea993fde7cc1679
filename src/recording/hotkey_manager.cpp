/*
 * Builds the gestures from the hotkey texts and connects them to the platform keyboard watch.
 * Parsing comes first, then the chords to grab are derived from the parsed set, and the watch is
 * started last with a handler that forwards its events to the gestures. The manager returned owns
 * both, and it is usable without a watch, since desktop shortcuts go directly to the gestures.
 */
#include "recording/hotkey_manager.h"

#include <algorithm>

#include "base/log.h"

namespace parlix::hotkeys {
namespace {

// The fn flag is given as false, so a hotkey that needs fn never equals a held set coming from the
// keyboard watch.
Modifiers from_platform(const platform::KeyModifiers& m) { return Modifiers{m.cmd, m.shift, m.ctrl, m.option, false}; }

}  // namespace

std::vector<platform::KeyChord> chords_to_grab(const HotkeySet& set) {
  std::vector<platform::KeyChord> chords;
  for (const auto* h : {&set.push_to_talk, &set.toggle, &set.repaste, &set.lang}) {
    // Modifier-only hotkeys have no key to grab; they are recognised from the modifier changes
    // instead.
    if (!*h || !(*h)->key || (*h)->modifiers.fn_key) continue;
    const auto& m = (*h)->modifiers;
    chords.push_back({*(*h)->key, {m.cmd, m.shift, m.ctrl, m.option}});
  }
  return chords;
}

HotkeyManager HotkeyManager::register_hotkeys(platform::GlobalKeys& keys, const HotkeyTexts& texts,
                                              Sender<PttEvent> ptt, Sender<Repaste> repaste, Sender<LangToggle> lang,
                                              std::function<void()> toggle) {
  // A word no hotkey understands is dropped from its hotkey, which then means something else than
  // the user wrote ("Hyper+Alt" is Alt alone): said once for each word.
  std::vector<std::string> unknown;
  // The order follows the fields of HotkeySet. All four have the same type, so a swap would
  // compile and give one hotkey the action of another.
  HotkeySet set{parse_hotkey(texts.toggle, &unknown), parse_hotkey(texts.push_to_talk, &unknown),
                parse_hotkey(texts.repaste, &unknown), parse_hotkey(texts.lang, &unknown)};
  // Unique only drops equal neighbours, so the words are sorted first: "hyper" in two hotkeys is
  // then logged once.
  std::ranges::sort(unknown);
  const auto repeated = std::ranges::unique(unknown);
  unknown.erase(repeated.begin(), repeated.end());
  for (const auto& word : unknown)
    log::line("HOTKEYS", "\u26a0\ufe0f Hotkey word not understood, ignored: \"{}\"", word);
  log::line("HOTKEYS", "Registering global hotkeys through {}", keys.backend());
  log::line("HOTKEYS", "  toggle:  {} -> {}", texts.toggle, debug_text(set.toggle));
  log::line("HOTKEYS", "  ptt:     {} -> {}", texts.push_to_talk, debug_text(set.push_to_talk));
  log::line("HOTKEYS", "  repaste: {} -> {}", texts.repaste, debug_text(set.repaste));
  log::line("HOTKEYS", "  lang:    {} -> {}", texts.lang, debug_text(set.lang));

  HotkeyManager manager;
  auto chords = chords_to_grab(set);
  manager.gestures_ =
      std::make_unique<HotkeyGestures>(set, std::move(ptt), std::move(repaste), std::move(lang), std::move(toggle));
  // The handlers capture the object on the heap, not the manager, so the reference stays valid
  // when the manager is moved.
  HotkeyGestures& gestures = *manager.gestures_;
  platform::KeyHandler handler{
      [&gestures](std::uint16_t key, const platform::KeyModifiers& held, bool down, bool repeat) {
        if (down)
          gestures.key_down(key, from_platform(held), repeat);
        else
          gestures.key_up(key);
      },
      [&gestures](const platform::KeyModifiers& held) { gestures.modifiers_changed(from_platform(held)); }};
  auto watch = keys.start(std::move(chords), std::move(handler));
  if (!watch) {
    log::line("HOTKEYS", "\u26a0\ufe0f Keyboard watch failed: {} (hotkeys are inactive)", watch.error());
    // The gestures are already in place, so shortcuts work while watching() reports false.
    return manager;
  }
  manager.watch_ = std::move(*watch);
  log::line("HOTKEYS", "\u2713 Keyboard watch installed on {} ({})", manager.watch_->source(),
            manager.watch_->keeps_grabs_from_focus() ? "hotkey keys suppressed"
                                                     : "hotkey keys observed only, not suppressed");
  return manager;
}

}  // namespace parlix::hotkeys

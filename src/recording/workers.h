#pragma once
// The two small hotkey workers: re-paste of the last dictated text, and the switch between the
// two dictation languages.
#include <string>
#include <string_view>

#include "base/channel.h"
#include "platform/app_handle.h"
#include "platform/cue_player.h"
#include "recording/clipboard.h"
#include "recording/dictation.h"
#include "recording/hotkeys.h"
#include "recording/lang_state.h"

namespace parlix::workers {

// Pastes the last dictated text again for every message; nothing when none was dictated yet.
// A paste failure is only logged.
void repaste_worker(Receiver<hotkeys::Repaste> messages, dictation::LastText& last, clipboard::Paster& paster);

// The notification title for a language code: "Nederlands", "English", ..., else the code.
std::string language_title(std::string_view code);

// Toggles the dictation language for every message, then plays the cue, updates the tray,
// notifies and emits "language-changed".
void language_toggle_worker(Receiver<hotkeys::LangToggle> messages, platform::AppHandle& app,
                            lang_state::CurrentLang& lang, platform::CuePlayer& cues);

}  // namespace parlix::workers

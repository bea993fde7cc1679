/*
 * Two loops that each handle one hotkey message at a time until recv() yields nothing, plus the
 * title lookup the language loop uses for its notification.
 */
#include "recording/workers.h"

#include <array>
#include <utility>

#include "base/languages.h"
#include "base/log.h"
#include "recording/sounds.h"

namespace parlix::workers {

void repaste_worker(Receiver<hotkeys::Repaste> messages, dictation::LastText& last, clipboard::Paster& paster) {
  while (messages.recv()) {
    // Copied anew for each message, so a paste uses the text that is the last one at that moment.
    const std::string text = last.get();
    if (text.empty()) continue;
    if (auto pasted = paster.paste_at_cursor(text); !pasted) log::line("REPASTE", "Error: {}", pasted.error());
  }
}

std::string language_title(std::string_view code) {
  static constexpr languages::Texts<std::string_view> kTitles{
      .nl = "Nederlands", .en = "English", .de = "Deutsch", .fr = "Fran\u00e7ais", .es = "Espa\u00f1ol"};
  const auto language = languages::from_code(code);
  return std::string(language ? kTitles.of(*language) : code);
}

void language_toggle_worker(Receiver<hotkeys::LangToggle> messages, platform::AppHandle& app,
                            lang_state::CurrentLang& lang, platform::CuePlayer& cues) {
  while (messages.recv()) {
    // This one result feeds the log, tray, title and event, so all four name the same language
    // even if it changes meanwhile.
    const std::string code = lang.toggle();
    log::line("LANG", "Toggled to: {}", code);
    sounds::play_wav_async(cues, sounds::Sound::ptt);
    app.update_tray_language(code);
    app.notify(language_title(code), "Language switched");
    app.emit("language-changed", code);
  }
}

}  // namespace parlix::workers

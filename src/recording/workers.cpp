#include "recording/workers.h"

#include <array>
#include <utility>

#include "base/log.h"
#include "recording/sounds.h"

namespace parlix::workers {

void repaste_worker(Receiver<hotkeys::Repaste> messages, dictation::LastText& last, clipboard::Paster& paster) {
  while (messages.recv()) {
    const std::string text = last.get();
    if (text.empty()) continue;
    if (auto pasted = paster.paste_at_cursor(text); !pasted) log::line("REPASTE", "Error: {}", pasted.error());
  }
}

std::string language_title(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTitles{{
      {"nl", "Nederlands"},
      {"en", "English"},
      {"de", "Deutsch"},
      {"fr", "Fran\u00e7ais"},
      {"es", "Espa\u00f1ol"},
  }};
  for (const auto& [c, title] : kTitles)
    if (c == code) return std::string(title);
  return std::string(code);
}

void language_toggle_worker(Receiver<hotkeys::LangToggle> messages, platform::AppHandle& app,
                            lang_state::CurrentLang& lang, platform::CuePlayer& cues) {
  while (messages.recv()) {
    const std::string code = lang.toggle();
    log::line("LANG", "Toggled to: {}", code);
    sounds::play_wav_async(cues, sounds::Sound::ptt);
    app.update_tray_language(code);
    app.notify(language_title(code), "Language switched");
    app.emit("language-changed", code);
  }
}

}  // namespace parlix::workers

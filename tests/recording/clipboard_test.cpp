#include "recording/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "platform/fake/fake_cue_player.h"
#include "platform/fake/fake_paste_target.h"
#include "platform/fake/recording_app_handle.h"
#include "recording/sounds.h"
#include "recording/workers.h"
#include "support/fake_clock.h"

namespace parlix::clipboard {
namespace {

using namespace std::chrono_literals;
using platform::HeldModifiers;

struct LogCapture {
  LogCapture() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard l(m);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  bool has(std::string_view text) {
    std::lock_guard l(m);
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

std::chrono::nanoseconds total(const std::vector<std::chrono::nanoseconds>& sleeps) {
  std::chrono::nanoseconds sum{0};
  for (auto d : sleeps) sum += d;
  return sum;
}

TEST(Paste, SetsTheClipboardThenPressesPasteAfterThePauses) {
  platform::fake::FakePasteTarget target;
  testing::FakeClock clock;
  DesktopPaster paster(target, clock);
  ASSERT_TRUE(paster.paste_at_cursor("hello").has_value());
  EXPECT_EQ(target.actions(), (std::vector<std::string>{"clipboard:hello", "paste"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{150ms, 80ms}));

  ASSERT_TRUE(paster.paste_at_cursor("").has_value());  // empties the clipboard and still pastes
  EXPECT_EQ(target.pasted(), (std::vector<std::string>{"hello", ""}));
}

TEST(Paste, WaitsForHeldModifiersAndDismissesAltFirst) {
  struct Case {
    const char* name;
    int held_checks;  // checks that still see a modifier
    bool option;
    std::vector<std::string> actions;
    std::chrono::nanoseconds waited;
    bool timeout_line;
  };
  const Case cases[] = {
      {"released after 5 polls", 6, false, {"clipboard:x", "paste"}, 5 * 20ms + 230ms, false},
      {"alt held", 3, true, {"escape", "clipboard:x", "paste"}, 2 * 20ms + 280ms, false},
      {"held for ever", 1000, false, {"clipboard:x", "paste"}, 150 * 20ms + 230ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    platform::fake::FakePasteTarget target;
    target.set_modifiers([&](int call) {
      HeldModifiers m;
      m.cmd = call < c.held_checks;
      m.option = c.option && call < c.held_checks;
      return m;
    });
    testing::FakeClock clock;
    DesktopPaster paster(target, clock);
    ASSERT_TRUE(paster.paste_at_cursor("x").has_value());
    EXPECT_EQ(target.actions(), c.actions);
    EXPECT_EQ(total(clock.sleeps()), c.waited);
    EXPECT_EQ(logs.has("[CLIPBOARD] Timeout waiting for modifier release"), c.timeout_line);
  }
}

TEST(Paste, WithoutKeySynthesisNothingIsTouched) {
  LogCapture logs;
  platform::fake::FakePasteTarget target;
  target.fail_ready("no XTest extension");
  testing::FakeClock clock;
  DesktopPaster paster(target, clock);
  auto pasted = paster.paste_at_cursor("secret words");
  ASSERT_FALSE(pasted.has_value());
  EXPECT_EQ(pasted.error(), "Accessibility permission missing");
  EXPECT_TRUE(target.actions().empty());
  EXPECT_TRUE(logs.has("no XTest extension"));
}

TEST(Sounds, BothCuesAreEmbeddedPcmWaves) {
  for (auto sound : {sounds::Sound::toggle, sounds::Sound::ptt}) {
    const auto wav = sounds::bytes(sound);
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wav.data()), 4), "RIFF");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wav.data()) + 8, 4), "WAVE");
  }
  platform::fake::FakeCuePlayer player;
  sounds::play_wav_async(player, sounds::Sound::ptt);
  sounds::play_wav_async(player, sounds::Sound::ptt);
  ASSERT_EQ(player.played().size(), 2u);
  EXPECT_EQ(player.played()[0], sounds::bytes(sounds::Sound::ptt).data());
}

}  // namespace
}  // namespace parlix::clipboard

namespace parlix::workers {
namespace {

TEST(LanguageToggleWorker, AlternatesAndTellsEveryone) {
  platform::fake::RecordingAppHandle app;
  platform::fake::FakeCuePlayer cues;
  lang_state::CurrentLang lang;
  lang.set_from_settings("nl", "en");
  auto [tx, rx] = channel<hotkeys::LangToggle>();
  for (int i = 0; i < 3; ++i) tx.send({});
  { auto drop = std::move(tx); }
  language_toggle_worker(std::move(rx), app, lang, cues);

  EXPECT_EQ(app.tray_languages(), (std::vector<std::string>{"en", "nl", "en"}));
  std::vector<std::string> payloads;
  for (const auto& e : app.events_named("language-changed")) payloads.push_back(e.payload.get<std::string>());
  EXPECT_EQ(payloads, (std::vector<std::string>{"en", "nl", "en"}));
  ASSERT_EQ(app.notifications().size(), 3u);
  EXPECT_EQ(app.notifications()[0].title, "English");
  EXPECT_EQ(app.notifications()[1].title, "Nederlands");
  EXPECT_EQ(app.notifications()[0].body, "Language switched");
  EXPECT_EQ(cues.played().size(), 3u);
}

TEST(LanguageToggleWorker, Titles) {
  const std::pair<const char*, const char*> cases[] = {
      {"nl", "Nederlands"}, {"en", "English"},          {"de", "Deutsch"}, {"fr", "Fran\u00e7ais"},
      {"es", "Espa\u00f1ol"}, {"pt-BR", "pt-BR"}, {"", ""},
  };
  for (const auto& [code, title] : cases) EXPECT_EQ(language_title(code), title) << code;
}

TEST(RepasteWorker, NothingBeforeTheFirstDictationThenTheLastText) {
  platform::fake::FakePasteTarget target;
  testing::FakeClock clock;
  clipboard::DesktopPaster paster(target, clock);
  dictation::LastText last;
  auto run_once = [&] {
    auto [tx, rx] = channel<hotkeys::Repaste>();
    tx.send({});
    { auto drop = std::move(tx); }
    repaste_worker(std::move(rx), last, paster);
  };
  run_once();
  EXPECT_TRUE(target.actions().empty());
  last.set("Hello");
  run_once();
  EXPECT_EQ(target.pasted(), std::vector<std::string>{"Hello"});
}

}  // namespace
}  // namespace parlix::workers

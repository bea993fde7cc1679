/*
 * Drives the paste path against fakes: a DesktopPaster acts on a FakePasteTarget, which records
 * actions in order, and pauses on a FakeClock, which records each sleep, so order and waiting time
 * are compared exactly. A table then pins which keys and selection a window class leads to, and a
 * sequence of pastes shows that each one follows the current focus. The worker tests queue their
 * events, drop the sender and run the worker on the test's own thread, so it drains the channel
 * and returns before the checks.
 */
#include "recording/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_cue_player.h"
#include "platform/fake/fake_paste_target.h"
#include "recording/sounds.h"
#include "recording/workers.h"
#include "support/fake_clock.h"

namespace parlix::clipboard {
namespace {

using namespace std::chrono_literals;
using platform::HeldModifiers;

// Collects log lines for as long as it lives. The sink captures this, so the destructor takes it
// out before the mutex and the vector go away. Setting a sink to null leaves none, so two captures
// must not overlap.
struct LogCapture {
  LogCapture() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard l(m);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  // Matches a part of a line. It takes m itself, and std::mutex is not recursive, so a caller that
  // already holds m must read lines directly.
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
  // With no modifier held there is no polling, which leaves the two fixed pauses. Their sum, 230
  // ms, is the base of the waits expected in the next test.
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
  // Six held checks cost five sleeps of 20 ms, so one check has no sleep after it: 100 + 230 = 330
  // ms. Alt costs 50 ms more for the Escape: 40 + 280 = 320 ms. A modifier that stays down is
  // given up on after 150 polls, 3000 + 230 = 3230 ms, and the paste still goes ahead, with a log
  // line.
  const Case cases[] = {
      {"released after 5 polls", 6, false, {"clipboard:x", "paste"}, 5 * 20ms + 230ms, false},
      {"alt held", 3, true, {"escape", "clipboard:x", "paste"}, 2 * 20ms + 280ms, false},
      {"held for ever", 1000, false, {"clipboard:x", "paste"}, 150 * 20ms + 230ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    platform::fake::FakePasteTarget target;
    // call counts the checks from zero, so held_checks = 3 means that checks 0, 1 and 2 see the
    // modifier and check 3 sees it released.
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

TEST(Paste, TerminalEmulatorsGetTheirOwnPasteKeys) {
  using platform::PasteKeys;
  using platform::Selection;
  using platform::WindowClass;
  struct Case {
    std::optional<WindowClass> focused;
    PasteKeys keys;
    Selection selection;
  };
  // The xterm family pastes from both selections with Shift+Insert; the other terminals take
  // Ctrl+Shift+V from the clipboard alone. The row with an empty instance shows that the class
  // name is enough for a match, and xterminal-notes that merely beginning like a terminal's name
  // is not. No focus at all is treated like an ordinary window.
  const Case cases[] = {
      {WindowClass{"xterm", "XTerm"}, PasteKeys::shift_insert, Selection::clipboard_and_primary},
      {WindowClass{"uxterm", "UXTerm"}, PasteKeys::shift_insert, Selection::clipboard_and_primary},
      {WindowClass{"urxvt", "URxvt"}, PasteKeys::shift_insert, Selection::clipboard_and_primary},
      {WindowClass{"gnome-terminal-server", "Gnome-terminal"}, PasteKeys::ctrl_shift_v, Selection::clipboard},
      {WindowClass{"konsole", "konsole"}, PasteKeys::ctrl_shift_v, Selection::clipboard},
      {WindowClass{"xfce4-terminal", "Xfce4-terminal"}, PasteKeys::ctrl_shift_v, Selection::clipboard},
      {WindowClass{"Alacritty", "Alacritty"}, PasteKeys::ctrl_shift_v, Selection::clipboard},
      {WindowClass{"kitty", "kitty"}, PasteKeys::ctrl_shift_v, Selection::clipboard},
      {WindowClass{"tilix", "Tilix"}, PasteKeys::ctrl_shift_v, Selection::clipboard},
      {WindowClass{"terminator", "Terminator"}, PasteKeys::ctrl_shift_v, Selection::clipboard},
      {WindowClass{"", "org.wezfurlong.wezterm"}, PasteKeys::ctrl_shift_v, Selection::clipboard},
      {WindowClass{"gedit", "Gedit"}, PasteKeys::ctrl_v, Selection::clipboard},
      {WindowClass{"Navigator", "firefox-esr"}, PasteKeys::ctrl_v, Selection::clipboard},
      {WindowClass{"xterminal-notes", "Notes"}, PasteKeys::ctrl_v, Selection::clipboard},
      {WindowClass{"", ""}, PasteKeys::ctrl_v, Selection::clipboard},
      {std::nullopt, PasteKeys::ctrl_v, Selection::clipboard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focused ? c.focused->instance + "/" + c.focused->name : "no focus");
    const PastePlan plan = paste_plan(c.focused);
    EXPECT_EQ(plan.keys, c.keys);
    EXPECT_EQ(plan.selection, c.selection);
    EXPECT_EQ(plan.terminal, c.keys != PasteKeys::ctrl_v);
  }
}

TEST(Paste, FollowsTheFocusFromPasteToPasteAndLogsWhatItDid) {
  using platform::WindowClass;
  struct Step {
    std::optional<WindowClass> focused;
    bool alt_held;
    std::vector<std::string> actions;
    std::string log;
    bool hidden = false;  // the session does not say which window has the focus
  };
  // In the recorded actions a bare "paste" is Ctrl+V; other keys are spelled out, and
  // "clipboard+primary" shows that both selections were set.
  const Step editor{WindowClass{"gedit", "Gedit"}, false, {"clipboard:t", "paste"}, "[CLIPBOARD] Pasted with Ctrl+V"};
  const Step xterm{WindowClass{"xterm", "XTerm"},
                   false,
                   {"clipboard+primary:t", "paste Shift+Insert"},
                   "[CLIPBOARD] Pasted into the terminal XTerm with Shift+Insert (primary selection set as well)"};
  // No Escape into a terminal: the shell would take it as Alt on the first pasted character.
  const Step konsole_alt{WindowClass{"konsole", "konsole"},
                         true,
                         {"clipboard:t", "paste Ctrl+Shift+V"},
                         "[CLIPBOARD] Pasted into the terminal konsole with Ctrl+Shift+V"};
  const Step editor_alt{
      WindowClass{"gedit", "Gedit"}, true, {"escape", "clipboard:t", "paste"}, "[CLIPBOARD] Pasted with Ctrl+V"};
  // Unseen, it may be a terminal: no Escape, and keys that paste in terminals too.
  const Step hidden_alt{std::nullopt,
                        true,
                        {"clipboard+primary:t", "paste Shift+Insert"},
                        "[CLIPBOARD] Pasted with Shift+Insert (primary selection set as well; the focused window is "
                        "not known)",
                        true};
  // The hidden step comes after a terminal in one order and after an editor in the other, so a
  // plan kept from the paste before would show in the keys or in the log line.
  const std::vector<std::vector<Step>> orders = {
      {editor, xterm, hidden_alt, konsole_alt, editor_alt},
      {editor_alt, hidden_alt, konsole_alt, xterm, editor},
  };
  for (const auto& order : orders) {
    platform::fake::FakePasteTarget target;
    testing::FakeClock clock;
    // One paster serves the whole order; a new one for each step could not show state carried from
    // paste to paste.
    DesktopPaster paster(target, clock);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Step& step = order[i];
      SCOPED_TRACE(step.log);
      LogCapture logs;
      if (step.hidden)
        target.hide_focus();
      else
        target.set_focused_class(step.focused);
      // The target's check counter runs on from step to step. Taking its value now lets Alt be
      // seen by just the first check of this paste: after four earlier checks, call 4 sees it and
      // call 5 does not.
      const int first_check = target.modifier_checks();
      target.set_modifiers([&, first_check](int call) {
        HeldModifiers m;
        m.option = step.alt_held && call == first_check;
        return m;
      });
      // Actions pile up over the order, so only those added by this paste are compared.
      const auto before = target.actions().size();
      ASSERT_TRUE(paster.paste_at_cursor("t").has_value());
      const auto all = target.actions();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), step.actions);
      std::lock_guard l(logs.m);
      // The whole list is compared, so a second line, such as a timeout message, would fail the
      // step too.
      EXPECT_EQ(logs.lines, std::vector<std::string>{step.log});
    }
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
  // The caller gets this fixed text, while the target's own reason goes to the log. Readiness is
  // tested before the clipboard is set, so a paste that cannot work does not cost the user what
  // was on it.
  EXPECT_EQ(pasted.error(), "Accessibility permission missing");
  EXPECT_TRUE(target.actions().empty());
  EXPECT_TRUE(logs.has("no XTest extension"));
}

TEST(Sounds, BothCuesAreEmbeddedPcmWaves) {
  for (auto sound : {sounds::Sound::toggle, sounds::Sound::ptt}) {
    const auto wav = sounds::bytes(sound);
    // A plain PCM header takes 44 bytes: 12 for RIFF, 24 for the format chunk and 8 for the data
    // chunk's head. More than that means there are samples.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wav.data()), 4), "RIFF");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wav.data()) + 8, 4), "WAVE");
  }
  platform::fake::FakeCuePlayer player;
  sounds::play_wav_async(player, sounds::Sound::ptt);
  sounds::play_wav_async(player, sounds::Sound::ptt);
  ASSERT_EQ(player.played().size(), 2u);
  // Compares addresses: the player is given the embedded bytes themselves, not a copy.
  EXPECT_EQ(player.played()[0], sounds::bytes(sounds::Sound::ptt).data());
}

}  // namespace
}  // namespace parlix::clipboard

namespace parlix::workers {
namespace {

TEST(LanguageToggleWorker, AlternatesAndTellsEveryone) {
  platform::fake::FakeAppHandle app;
  platform::fake::FakeCuePlayer cues;
  lang_state::CurrentLang lang;
  // The first language is the current one, so the first toggle goes to "en".
  lang.set_from_settings("nl", "en");
  auto [tx, rx] = channel<hotkeys::LangToggle>();
  // The sender is destroyed before the worker starts. With it still alive, the worker would wait
  // for a fourth toggle and the test would not return.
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
  // A code without a known name is its own title, the empty code included.
  const std::pair<const char*, const char*> cases[] = {
      {"nl", "Nederlands"},   {"en", "English"},  {"de", "Deutsch"}, {"fr", "Fran\u00e7ais"},
      {"es", "Espa\u00f1ol"}, {"pt-BR", "pt-BR"}, {"", ""},
  };
  for (const auto& [code, title] : cases) EXPECT_EQ(language_title(code), title) << code;
}

TEST(RepasteWorker, NothingBeforeTheFirstDictationThenTheLastText) {
  platform::fake::FakePasteTarget target;
  testing::FakeClock clock;
  clipboard::DesktopPaster paster(target, clock);
  dictation::LastText last;
  // Each run has a fresh channel holding one event, as the worker returns only once its sender is
  // gone.
  auto run_once = [&] {
    auto [tx, rx] = channel<hotkeys::Repaste>();
    tx.send({});
    { auto drop = std::move(tx); }
    repaste_worker(std::move(rx), last, paster);
  };
  run_once();
  // Without a last text nothing is pasted at all; pasting an empty text would have emptied the
  // user's clipboard.
  EXPECT_TRUE(target.actions().empty());
  last.set("Hello");
  run_once();
  EXPECT_EQ(target.pasted(), std::vector<std::string>{"Hello"});
}

}  // namespace
}  // namespace parlix::workers

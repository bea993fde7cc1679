// Global keys, paste and cue sounds against the real desktop services: Xvfb driven with
// xdotool, the clipboard read back with xclip, and the private PulseAudio server.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "platform/linux/pulse.h"
#include "platform/linux/pulse_cue_player.h"
#include "platform/linux/x11_global_keys.h"
#include "platform/linux/x11_paste_target.h"
#include "recording/clipboard.h"
#include "recording/sounds.h"
#include "support/eventually.h"
#include "support/gtk_main_thread.h"
#include "support/log_lines.h"
#include "support/pulse_env.h"
#include "support/shell_command.h"
#include "support/temp_home.h"

// POSIX leaves this declaration to the program. start_xterm passes it on, so the child gets this
// process's variables, DISPLAY among them.
extern "C" char** environ;

namespace parlix::platform {
namespace {

using namespace std::chrono_literals;

// The exit status is dropped: callers judge a command by its output alone, so a timeout shows up
// as unexpected text.
std::string run(const std::string& cmd) {
  int status = 0;
  return testing::shell_command(cmd, status);
}

// What the watch reported, as words: "down 96 k", "up 96 ", "mods cs", ...
struct Recorder {
  // The callbacks keep a pointer to this recorder, so it has to outlive the watch they are given
  // to; the tests declare it first.
  KeyHandler handler() {
    return {[this](std::uint16_t key, const KeyModifiers& held, bool down, bool repeat) {
              // With no modifier held the word ends in a space, as in "down 53 ". A repeat gets a
              // suffix, so "down 96 k" matches only a first press.
              add(fmt::format("{} {} {}{}", down ? "down" : "up", key, mods(held), repeat ? " repeat" : ""));
            },
            [this](const KeyModifiers& held) { add("mods " + mods(held)); }};
  }
  static std::string mods(const KeyModifiers& m) {
    // The letters come in a fixed order whatever was pressed first: super and alt give "co". Ctrl
    // is "k", as "c" stands for cmd.
    return std::string(m.cmd ? "c" : "") + (m.shift ? "s" : "") + (m.ctrl ? "k" : "") + (m.option ? "o" : "");
  }
  void add(std::string word) {
    // m guards words between the watch's callbacks and the test thread that waits or counts.
    std::lock_guard l(m);
    words.push_back(std::move(word));
    cv.notify_all();
  }
  // Searches everything recorded so far, so a word that came before the call counts at once and
  // the order of words is not checked. Where a second occurrence matters, count the words instead,
  // as ctrl_v_presses does.
  bool wait_for(const std::string& word) {
    std::unique_lock l(m);
    return cv.wait_for(l, 5s, [&] {
      for (const auto& w : words)
        if (w == word) return true;
      return false;
    });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> words;
};

TEST(X11GlobalKeys, ReportsKeysAndModifierChanges) {
  PARLIX_REQUIRE_SERVICE(testing::display_available(), "X display");
  Recorder rec;
  auto keys = make_x11_global_keys();
  // No chord is named here, and keys are reported all the same; the second watch below names one
  // to grab.
  auto watch = keys->start({}, rec.handler());
  ASSERT_TRUE(watch) << watch.error();
  // The watch is selected on the server once start() returns: the keys pressed from now on reach it.
  ASSERT_EQ(std::system("xdotool keydown ctrl keydown F5 keyup F5 keyup ctrl"), 0);
  EXPECT_TRUE(rec.wait_for("down 96 k"));
  EXPECT_TRUE(rec.wait_for("up 96 k"));
  ASSERT_EQ(std::system("xdotool keydown super keydown alt keyup alt keyup super"), 0);
  // Super down gives "mods c", alt down "mods co", alt up "mods c" again and super up "mods ".
  EXPECT_TRUE(rec.wait_for("mods co"));
  EXPECT_TRUE(rec.wait_for("mods c"));
  EXPECT_TRUE(rec.wait_for("mods "));
  // The arrow reaches through the result to the watch it holds: this ends the watch and leaves the
  // result object in place.
  watch->reset();
  // Grabbing and ungrabbing on drop: a second watch can grab the same chord.
  Recorder grabbed;
  auto grabbing = keys->start({KeyChord{96, {.ctrl = true}}}, grabbed.handler());
  ASSERT_TRUE(grabbing) << grabbing.error();
  ASSERT_EQ(std::system("xdotool keydown ctrl keydown F5 keyup F5 keyup ctrl"), 0);
  EXPECT_TRUE(grabbed.wait_for("down 96 k"));
  EXPECT_TRUE(grabbed.wait_for("up 96 k"));
  EXPECT_TRUE(grabbed.wait_for("mods "));
  grabbing->reset();
  // Both temporaries live to the end of this statement and die in reverse order of creation, so
  // the watch goes before the recorder it reports to.
  EXPECT_TRUE(keys->start({KeyChord{96, {.ctrl = true}}}, Recorder().handler()));
}

TEST(X11GlobalKeys, KeyCodesRoundTrip) {
  for (std::uint16_t key : {0, 9, 11, 15, 29, 36, 48, 49, 53, 96, 111, 122}) {
    SCOPED_TRACE(key);
    // A round trip for each code also shows that no two of these keys share a keysym. Zero is a
    // real key code here, while a zero keysym, as for 200 below, means that there is none.
    EXPECT_EQ(key_for_keysym(keysym_for_key(key)), key);
  }
  EXPECT_EQ(keysym_for_key(200), 0u);
}

class X11PasteIt : public ::testing::Test {
 protected:
  void SetUp() override {
    PARLIX_REQUIRE_SERVICE(testing::display_available(), "X display");
    ASSERT_TRUE(gtk_.start()) << "GTK could not open the display";
  }
  // GoogleTest runs TearDown after a skipped or failed SetUp too, so stop() is also reached when
  // start() was not.
  void TearDown() override { gtk_.stop(); }
  testing::GtkMainThread gtk_;
};

TEST_F(X11PasteIt, SetsTheClipboardAndPressesCtrlV) {
  // The target gets a function that posts to GLib's default main context, the one the GTK thread
  // started in SetUp serves.
  auto target = make_x11_paste_target(post_to_default_main_context());
  ASSERT_TRUE(target->ready()) << target->ready().error();
  EXPECT_FALSE(target->held_modifiers().any());

  ASSERT_TRUE(target->set_clipboard("h\u00e9llo paste", Selection::clipboard));
  // An X selection is handed over by its owner on request, so this process has to answer xclip
  // while the test thread blocks here. The accented letter checks that the text travels as UTF-8.
  EXPECT_EQ(run("timeout 5 xclip -o -selection clipboard"), "h\u00e9llo paste");

  Recorder rec;
  // The key object is a temporary that is gone after this statement; the watch must go on without
  // it.
  auto watch = make_x11_global_keys()->start({}, rec.handler());
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE(target->press_paste(PasteKeys::ctrl_v));
  EXPECT_TRUE(rec.wait_for("down 9 k"));
  // An empty modifier word shows that the synthetic Ctrl was released again; left down, it would
  // turn the Escape below into "down 53 k".
  EXPECT_TRUE(rec.wait_for("mods "));
  ASSERT_TRUE(target->press_escape());
  EXPECT_TRUE(rec.wait_for("down 53 "));
}

// A real xterm: text pasted with Ctrl+V would reach its shell as the control character ^V.
class XtermPasteIt : public testing::TempHome {
 protected:
  void SetUp() override {
    PARLIX_REQUIRE_SERVICE(testing::display_available(), "X display");
    PARLIX_REQUIRE_SERVICE(std::system("command -v xterm >/dev/null") == 0, "xterm");
    ASSERT_TRUE(gtk_.start()) << "GTK could not open the display";
    logs_ = std::make_shared<testing::LogLines>();
    // The sink holds its own share of the collected lines, so they stay alive for as long as it is
    // installed.
    log::set_sink([logs = logs_](std::string_view line) { logs->add(std::string(line)); });
  }
  void TearDown() override {
    log::set_sink(nullptr);
    // The test is needed for more than tidiness: kill() with -1 signals every process it may
    // reach. The id is positive only while a started xterm has not been collected.
    if (xterm_ > 0) {
      ::kill(xterm_, SIGKILL);
      ::waitpid(xterm_, nullptr, 0);
    }
    gtk_.stop();
  }

  // xterm running a raw-mode reader that keeps the first `bytes` bytes typed into it.
  void start_xterm(const std::string& title, std::size_t bytes) {
    // Raw mode passes each byte to head at once, without waiting for a newline. head ends after
    // exactly `bytes` bytes, which closes xterm; a shorter paste would leave it waiting.
    const std::string script = fmt::format("stty raw -echo; head -c {} > '{}'", bytes, (root() / "typed").string());
    const char* argv[] = {"xterm", "-T", title.c_str(), "-fa", "DejaVu Sans Mono", "-fs",
                          "10",    "-e", "sh",          "-c",  script.c_str(),     nullptr};
    ASSERT_EQ(::posix_spawnp(&xterm_, "xterm", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }

  testing::GtkMainThread gtk_;
  std::shared_ptr<testing::LogLines> logs_;
  pid_t xterm_ = -1;
};

TEST_F(XtermPasteIt, PastesIntoXtermWithShiftInsertAndElsewhereWithCtrlV) {
  auto target = make_x11_paste_target(post_to_default_main_context());
  ASSERT_TRUE(target->ready()) << target->ready().error();
  clipboard::DesktopPaster paster(*target, real_clock());
  Recorder rec;
  auto watch = make_x11_global_keys()->start({}, rec.handler());
  ASSERT_TRUE(watch) << watch.error();
  // Takes the recorder's lock because the watch may add words while this counts. The total grows
  // over the whole test: 1 after the first paste, still 1 after the terminal, 2 at the end.
  const auto ctrl_v_presses = [&] {
    std::lock_guard l(rec.m);
    return std::count(rec.words.begin(), rec.words.end(), "down 9 k");
  };

  // Nothing focused yet: the ordinary paste.
  ASSERT_FALSE(target->focus().window);
  ASSERT_TRUE(paster.paste_at_cursor("before the terminal"));
  EXPECT_TRUE(testing::eventually([&] { return ctrl_v_presses() == 1; }, 5s));
  EXPECT_TRUE(logs_->has("[CLIPBOARD] Pasted with Ctrl+V"));

  const std::string text = "dictated into xterm: ls -l";
  const std::string title = fmt::format("parlix-paste-{}", ::getpid());
  // The text is 26 bytes long, so the reader ends with its last character and the window then
  // closes by itself.
  start_xterm(title, text.size());
  std::string window = run(fmt::format("timeout 20 xdotool search --sync --onlyvisible --name '^{}$'", title));
  // xdotool prints one window id per line; only the first is kept. Without a newline find() gives
  // npos and the whole string stays.
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty()) << "xterm did not show its window";
  ASSERT_EQ(std::system(fmt::format("timeout 10 xdotool windowfocus --sync {}", window).c_str()), 0);
  const auto focused = target->focus().window;
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->instance, "xterm");
  EXPECT_EQ(focused->name, "XTerm");

  ASSERT_TRUE(paster.paste_at_cursor(text));
  EXPECT_TRUE(testing::eventually([&] { return read_file(root() / "typed") == text; }, 10s))
      << "xterm got: " << read_file(root() / "typed");
  // xterm's Shift+Insert takes the primary selection, so the text has to be there and not only on
  // the clipboard.
  EXPECT_EQ(run("timeout 5 xclip -o -selection primary"), text);
  EXPECT_EQ(ctrl_v_presses(), 1) << "no Ctrl+V went to the terminal";
  EXPECT_TRUE(
      logs_->has("[CLIPBOARD] Pasted into the terminal XTerm with Shift+Insert (primary selection set as well)"));

  // The reader has what it wanted and xterm closes; the focus falls back and the next paste is
  // the ordinary one again.
  EXPECT_TRUE(testing::eventually([&] { return ::waitpid(xterm_, nullptr, WNOHANG) == xterm_; }, 10s));
  // The child has been collected, so its id may be given to another process; clearing it keeps
  // TearDown from killing that one.
  xterm_ = -1;
  EXPECT_TRUE(testing::eventually([&] { return !target->focus().window; }, 5s));
  ASSERT_TRUE(paster.paste_at_cursor("after the terminal"));
  EXPECT_TRUE(testing::eventually([&] { return ctrl_v_presses() == 2; }, 5s));
}

TEST(PulseCuePlayer, PlaysAStreamOnTheDefaultSink) {
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  auto player = make_pulse_cue_player(std::make_shared<pulse::Context>());
  player->play(sounds::bytes(sounds::Sound::toggle));
  // A sink input is listed only while its stream exists, so the polling has to catch the cue as it
  // plays.
  EXPECT_TRUE(testing::eventually(
      [] { return run("pactl list sink-inputs 2>/dev/null").find("Parlix") != std::string::npos; }, 5s))
      << "no playback stream appeared";
  // Seven bytes without a RIFF header. The test asks no more than that the call returns.
  const unsigned char junk[] = {'n', 'o', 't', ' ', 'w', 'a', 'v'};
  player->play(junk);  // ignored
}

}  // namespace
}  // namespace parlix::platform

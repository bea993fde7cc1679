// Paste on X11 against Xvfb: the clipboard read back with xclip, the keys seen by the global key
// watch, and a real xterm that must get Shift+Insert.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "platform/linux/x11/x11_global_keys.h"
#include "platform/linux/x11/x11_paste_target.h"
#include "recording/clipboard.h"
#include "support/eventually.h"
#include "support/gtk_main_thread.h"
#include "support/key_recorder.h"
#include "support/log_lines.h"
#include "support/shell_command.h"
#include "support/temp_home.h"

// Handed to posix_spawnp below, so that xterm inherits DISPLAY and the rest of the test's
// environment.
extern "C" char** environ;

namespace parlix::platform {
namespace {

using namespace std::chrono_literals;

// Runs GTK on a thread of its own. An X11 clipboard owner has to answer each request for its
// contents, so the main loop must keep turning while the test thread waits for xclip.
class X11PasteIt : public ::testing::Test {
 protected:
  void SetUp() override {
    PARLIX_REQUIRE_SERVICE(testing::display_available(), "X display");
    ASSERT_TRUE(gtk_.start()) << "GTK could not open the display";
  }
  // gtest calls TearDown even when SetUp left early, so stop() can come without a successful
  // start().
  void TearDown() override { gtk_.stop(); }
  testing::GtkMainThread gtk_;
};

TEST_F(X11PasteIt, SetsTheClipboardAndPressesCtrlV) {
  auto target = make_x11_paste_target(post_to_default_main_context());
  ASSERT_TRUE(target->ready()) << target->ready().error();
  EXPECT_FALSE(target->held_modifiers().any());

  ASSERT_TRUE(target->set_clipboard("h\u00e9llo paste", Selection::clipboard));
  // xclip is a separate X client, so this reads what other programs would get. The timeout keeps
  // an owner that never answers from hanging the test.
  EXPECT_EQ(testing::shell_command("timeout 5 xclip -o -selection clipboard"), "h\u00e9llo paste");

  testing::KeyRecorder rec;
  // The watch has to be running before the paste keys are pressed, or their events would be
  // missed.
  auto watch = make_x11_global_keys()->start({}, rec.handler());
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE(target->press_paste(PasteKeys::ctrl_v));
  // Key 9 is V, reported with Ctrl held. The empty modifier list expected next shows that Ctrl was
  // let go again and does not stay stuck on the user's desktop.
  EXPECT_TRUE(rec.came("down 9 k"));
  EXPECT_TRUE(rec.came("mods "));
  ASSERT_TRUE(target->press_escape());
  EXPECT_TRUE(rec.came("down 53 "));
}

// A real xterm: text pasted with Ctrl+V would reach its shell as the control character ^V.
class XtermPasteIt : public testing::TempHome {
 protected:
  void SetUp() override {
    PARLIX_REQUIRE_SERVICE(testing::display_available(), "X display");
    PARLIX_REQUIRE_SERVICE(std::system("command -v xterm >/dev/null") == 0, "xterm");
    ASSERT_TRUE(gtk_.start()) << "GTK could not open the display";
    logs_ = std::make_shared<testing::LogLines>();
    // The sink holds its own shared pointer to the lines, so a message logged late still has
    // somewhere to go.
    log::set_sink([logs = logs_](std::string_view line) { logs->add(std::string(line)); });
  }
  void TearDown() override {
    log::set_sink(nullptr);
    // The guard matters: kill() with -1 would signal every process the user may signal. The wait
    // that follows reaps the child.
    if (xterm_ > 0) {
      ::kill(xterm_, SIGKILL);
      ::waitpid(xterm_, nullptr, 0);
    }
    gtk_.stop();
  }

  // xterm running a raw-mode reader that keeps the first `bytes` bytes typed into it.
  void start_xterm(const std::string& title, std::size_t bytes) {
    // Raw mode hands over each byte without waiting for a newline, and the dictated text has none.
    // Once head has its count it exits, the shell ends and xterm closes by itself, which the end
    // of the test relies on.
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
  testing::KeyRecorder rec;
  auto watch = make_x11_global_keys()->start({}, rec.handler());
  ASSERT_TRUE(watch) << watch.error();
  // Counts over the whole test, since one recorder runs throughout: 1 after the first paste, still
  // 1 after the terminal's, 2 after the last.
  const auto ctrl_v_presses = [&] { return rec.count("down 9 k"); };

  // Nothing focused yet: the ordinary paste.
  ASSERT_FALSE(target->focus().window);
  ASSERT_TRUE(paster.paste_at_cursor("before the terminal"));
  EXPECT_TRUE(testing::eventually([&] { return ctrl_v_presses() == 1; }, 5s));
  EXPECT_TRUE(logs_->has("[CLIPBOARD] Pasted with Ctrl+V"));

  const std::string text = "dictated into xterm: ls -l";
  // The process id makes the title unique, so the anchored search below cannot pick up another
  // xterm on the display.
  const std::string title = fmt::format("parlix-paste-{}", ::getpid());
  // The count is in bytes. The text is 26 bytes long, so the reader ends right after its last
  // character.
  start_xterm(title, text.size());
  std::string window =
      testing::shell_command(fmt::format("timeout 20 xdotool search --sync --onlyvisible --name '^{}$'", title));
  // xdotool prints one window id per line; the first is kept. Without a newline, find() gives npos
  // and the whole string stays.
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty()) << "xterm did not show its window";
  // Waits until the focus has really moved, because the paster picks its keys by the focused
  // window.
  ASSERT_EQ(std::system(fmt::format("timeout 10 xdotool windowfocus --sync {}", window).c_str()), 0);
  const auto focused = target->focus().window;
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->instance, "xterm");
  EXPECT_EQ(focused->name, "XTerm");

  ASSERT_TRUE(paster.paste_at_cursor(text));
  EXPECT_TRUE(testing::eventually([&] { return read_file(root() / "typed") == text; }, 10s))
      << "xterm got: " << read_file(root() / "typed");
  // Shift+Insert in xterm takes the primary selection by default, so setting the clipboard alone
  // would paste something else.
  EXPECT_EQ(testing::shell_command("timeout 5 xclip -o -selection primary"), text);
  EXPECT_EQ(ctrl_v_presses(), 1) << "no Ctrl+V went to the terminal";
  EXPECT_TRUE(
      logs_->has("[CLIPBOARD] Pasted into the terminal XTerm with Shift+Insert (primary selection set as well)"));

  // The reader has what it wanted and xterm closes; the focus falls back and the next paste is
  // the ordinary one again.
  EXPECT_TRUE(testing::eventually([&] { return ::waitpid(xterm_, nullptr, WNOHANG) == xterm_; }, 10s));
  // The child has been reaped and its id may be reused, so TearDown must not kill it.
  xterm_ = -1;
  // The focus moves in the X server on its own time, after the process has ended. Pasting earlier
  // could still find the terminal focused.
  EXPECT_TRUE(testing::eventually([&] { return !target->focus().window; }, 5s));
  ASSERT_TRUE(paster.paste_at_cursor("after the terminal"));
  EXPECT_TRUE(testing::eventually([&] { return ctrl_v_presses() == 2; }, 5s));
}

}  // namespace
}  // namespace parlix::platform

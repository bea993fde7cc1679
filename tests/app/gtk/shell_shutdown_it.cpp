// The GTK shell's way out with a real file chooser under Xvfb: whichever comes first, the
// dialog or the termination signal, the caller gets "cancelled" and the process ends. Before,
// the task pool's end waited for a dialog only the stopped loop could answer, for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_file_chooser_portal.h"
#include "support/temp_home.h"
#include "support/x_display_proxy.h"

namespace parlix {
namespace {

using namespace std::chrono_literals;

class ShellShutdownIt : public testing::TempHome {};

// What the child runs with, on top of this process's environment. WebKit's sandbox cannot start
// in the root test container. In the sanitizer pass GTK keeps what it allocated to the end on
// purpose, and these tests are about the way out, so the child's leak report stays off (use after
// free still fails it).
std::vector<std::string> child_environment() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
          "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
}

TEST_F(ShellShutdownIt, AFileChooserOpenOrAskedAtTheQuitAnswersCancelledAndTheProcessEnds) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                         "X display and session bus");
  const auto environment = child_environment();
  for (const std::string order : {"open-first", "quit-first"}) {
    SCOPED_TRACE(order);
    testing::ChildProcess child(testing::built_program("parlix_shell_quit_child"), {order}, environment);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.read_line_starting("STARTED"));
    if (order == "open-first") {
      ASSERT_TRUE(child.read_line_starting("DIALOG OPEN"));
    }
    child.send_signal(SIGTERM);
    // The process ends within a second or so, and never did before.
    EXPECT_EQ(child.wait_exit(testing::kWaitBound), 0) << "the child's exit";
    EXPECT_EQ(child.read_line_starting("ANSWER"), "ANSWER cancelled");
    EXPECT_TRUE(child.read_line_starting("EXITING"));
  }
}

// Where the desktop runs a file-chooser portal and GTK is told to use it, the chooser is the
// portal's: asked for with the caller's title, for a folder, modal to the window on screen. The
// user's answer in it reaches the caller, and a quit while it is open still answers "cancelled"
// and ends the process.
TEST_F(ShellShutdownIt, ThePortalsChooserAnswersTheCallerAndAQuitStillEndsIt) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                         "X display and session bus");
  auto environment = child_environment();
  environment.push_back("GTK_USE_PORTAL=1");
  struct Case {
    const char* name;
    std::optional<std::uint32_t> response;  // none: the quit comes while the chooser is open
    const char* answer;
  };
  for (const Case& c : {Case{"chosen", 0u, "ANSWER chosen"}, Case{"cancelled", 1u, "ANSWER cancelled"},
                        Case{"quit while open", std::nullopt, "ANSWER cancelled"}}) {
    SCOPED_TRACE(c.name);
    testing::FakeFileChooserPortal portal;
    ASSERT_TRUE(portal.owned());
    testing::ChildProcess child(testing::built_program("parlix_shell_quit_child"), {"with-window"}, environment);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.read_line_starting("WINDOW SHOWN"));
    ASSERT_TRUE(testing::eventually([&] { return portal.last().has_value(); }, 60s))
        << "the portal asked for the chooser, waited for 60 s";
    const auto request = *portal.last();
    EXPECT_EQ(request.title, "Kies een opslagmap");
    EXPECT_TRUE(request.directory);
    EXPECT_TRUE(request.modal);
    EXPECT_TRUE(request.parent_window.starts_with("x11:")) << "transient for main: " << request.parent_window;
    if (c.response) {
      ASSERT_TRUE(portal.respond(*c.response, (root() / "chosen").string().insert(0, "file://")));
      EXPECT_EQ(child.read_line_starting("ANSWER"), c.answer);
    }
    child.send_signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(60s), 0) << "the process ended after the quit, waited for 60 s";
    if (!c.response) {
      EXPECT_EQ(child.read_line_starting("ANSWER"), c.answer);
    }
    EXPECT_TRUE(child.read_line_starting("EXITING"));
  }
}

// An X server that takes new connections and never answers them (a hung XWayland): a question
// that opens a connection of its own answers within its bound, a second one does not wait for
// the hung connect, the window's loop goes on answering, and a termination signal still ends
// the process. Before, the question waited for ever, and the quit with it; a connect on a thread
// alone was not enough, as Xlib holds its process-wide lock across it and GDK's loop waits on it.
TEST_F(ShellShutdownIt, AnXServerThatStopsAnsweringFreezesNeitherTheWindowNorTheQuit) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                         "X display and session bus");
  testing::XDisplayProxy proxy;
  ASSERT_TRUE(proxy.listening());
  auto environment = child_environment();
  environment.push_back("DISPLAY=" + proxy.name());
  testing::ChildProcess child(testing::built_program("parlix_shell_quit_child"), {"x-question"}, environment);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.read_line_starting("WINDOW SHOWN"));
  ASSERT_TRUE(child.write_line("ASK"));
  EXPECT_EQ(child.read_line_starting("PROBE"), "PROBE x11");
  ASSERT_TRUE(child.read_line_starting("MAIN LOOP ANSWERS"));

  proxy.stop_answering();
  for (int question = 1; question <= 2; ++question) {
    SCOPED_TRACE(question);
    ASSERT_TRUE(child.write_line("ASK"));
    EXPECT_EQ(child.read_line_starting("PROBE"), "PROBE none");
    EXPECT_TRUE(child.read_line_starting("MAIN LOOP ANSWERS"));
  }
  EXPECT_EQ(proxy.unanswered(), 1u) << "the second question started a connect of its own";
  child.send_signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(testing::kWaitBound), 0) << "the child's exit";
}

}  // namespace
}  // namespace parlix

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

namespace parlix {
namespace {

using namespace std::chrono_literals;

class ShellShutdownIt : public testing::TempHome {};

TEST_F(ShellShutdownIt, AFileChooserOpenOrAskedAtTheQuitAnswersCancelledAndTheProcessEnds) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"), "X display and session bus");
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // root test container
  // In the sanitizer pass: GTK keeps what it allocated to the end on purpose, and this test is
  // about the way out, so the child's leak report stays off (use after free still fails it).
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
  for (const std::string order : {"open-first", "quit-first"}) {
    SCOPED_TRACE(order);
    testing::ChildProcess child(testing::built_program("parlix_shell_quit_child"), {order});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.read_line_starting("STARTED"));
    if (order == "open-first") {
      ASSERT_TRUE(child.read_line_starting("DIALOG OPEN"));
    }
    child.send_signal(SIGTERM);
    // A generous bound: the process ends within a second or so, and never did before.
    EXPECT_EQ(child.wait_exit(15s), 0);
    EXPECT_EQ(child.read_line_starting("ANSWER"), "ANSWER cancelled");
    EXPECT_TRUE(child.read_line_starting("EXITING"));
  }
}

// Where the desktop runs a file-chooser portal and GTK is told to use it, the chooser is the
// portal's: asked for with the caller's title, for a folder, modal to the window on screen. The
// user's answer in it reaches the caller, and a quit while it is open still answers "cancelled"
// and ends the process.
TEST_F(ShellShutdownIt, ThePortalsChooserAnswersTheCallerAndAQuitStillEndsIt) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"), "X display and session bus");
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // root test container
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "1", 1);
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
    testing::ChildProcess child(testing::built_program("parlix_shell_quit_child"), {"with-window"});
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
  ::unsetenv("GTK_USE_PORTAL");
}

}  // namespace
}  // namespace parlix

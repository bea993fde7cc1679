// The GTK shell's way out with a real file chooser under Xvfb: whichever comes first, the
// dialog or the termination signal, the caller gets "cancelled" and the process ends. Before,
// the task pool's end waited for a dialog only the stopped loop could answer, for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"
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
    // The process ends within a second or so, and never did before.
    EXPECT_EQ(child.wait_exit(testing::kWaitBound), 0) << "the child's exit";
    EXPECT_EQ(child.read_line_starting("ANSWER"), "ANSWER cancelled");
    EXPECT_TRUE(child.read_line_starting("EXITING"));
  }
}

}  // namespace
}  // namespace parlix

// An X server that ends under a running Parlix (XWayland crashing or restarted under a Wayland
// desktop): Xlib's default would end the process. The facilities on the lost connection fail
// with their reason instead, a push-to-talk held at that moment is let go, and once the server
// is back they work again. A private Xvfb stands for the X server.
#include "platform/linux/x11/x_display.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/linux/x11/x11_global_keys.h"
#include "platform/linux/x11/x11_paste_target.h"
#include "platform/linux/x11/x11_selection_clipboard.h"
#include "support/child_process.h"
#include "support/key_recorder.h"
#include "support/log_lines.h"
#include "support/sway_rig.h"
#include "support/temp_home.h"
#include "support/x_display_proxy.h"

namespace parlix::platform {
namespace {

namespace fs = std::filesystem;

// A private X server on a display number of this test's own.
class OwnXServer {
 public:
  explicit OwnXServer(int number) : number_(number) {}
  ~OwnXServer() { stop(); }
  bool start() {
    server_ = std::make_unique<testing::ChildProcess>(
        "/usr/bin/Xvfb", std::vector<std::string>{fmt::format(":{}", number_), "-nolisten", "tcp", "-noreset"});
    return testing::eventually(fmt::format("the X server :{} answering", number_), [&] {
      return std::system(fmt::format("DISPLAY={} xdotool getmouselocation >/dev/null 2>&1", name()).c_str()) == 0;
    });
  }
  // Ends the server as a crash would: at once, with no goodbye to its clients.
  void kill() {
    if (!server_) return;
    server_->send_signal(SIGKILL);
    server_->wait_exit(testing::kWaitBound);
    server_.reset();
    fs::remove(fmt::format("/tmp/.X11-unix/X{}", number_));
    fs::remove(fmt::format("/tmp/.X{}-lock", number_));
  }
  void stop() { kill(); }
  std::string name() const { return fmt::format(":{}", number_); }

 private:
  int number_;
  std::unique_ptr<testing::ChildProcess> server_;
};

class XDisplayIt : public testing::TempHome {
 protected:
  void SetUp() override {
    PARLIX_REQUIRE_SERVICE(testing::installed("Xvfb") && testing::installed("xdotool"), "Xvfb (and xdotool)");
    ASSERT_TRUE(server_.start());
    env_.set("DISPLAY", server_.name());
    logs_ = std::make_shared<testing::LogLines>();
    log::set_sink([logs = logs_](std::string_view line) { logs->add(std::string(line)); });
  }
  void TearDown() override { log::set_sink(nullptr); }

  bool xdotool(const std::string& arguments) {
    return std::system(fmt::format("DISPLAY={} xdotool {}", server_.name(), arguments).c_str()) == 0;
  }

  OwnXServer server_{100 + ::getpid() % 400};
  testing::ScopedEnvVars env_;
  std::shared_ptr<testing::LogLines> logs_;
};

TEST_F(XDisplayIt, ALostServerFailsItsFacilitiesAndTheyWorkAgainOnceItIsBack) {
  auto clipboard = make_x11_selection_clipboard();
  auto paste = make_x11_paste_target([](const std::function<void()>&) {});
  testing::KeyRecorder keys;
  auto watch = make_x11_global_keys()->start({}, keys.handler());
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE(clipboard->set_text("before", Selection::clipboard));
  ASSERT_TRUE(paste->press_paste(PasteKeys::ctrl_v));

  // Push-to-talk held (Super) when the server goes.
  ASSERT_TRUE(xdotool("keydown super"));
  ASSERT_TRUE(keys.until("mods c")) << "the watch saw Super held";
  server_.kill();
  ASSERT_TRUE(keys.until("mods ")) << "the held Super was let go with the connection";
  EXPECT_TRUE(testing::eventually("the watch's end in the log", [&] {
    return logs_->has("[HOTKEYS] Keyboard watch ends: the connection to the X server was lost");
  }));

  // Each facility fails with its reason; none reports what it did not do.
  const auto copied = clipboard->set_text("while gone", Selection::clipboard);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().starts_with("The clipboard could not be set: ")) << copied.error();
  const auto pasted = paste->press_paste(PasteKeys::ctrl_v);
  EXPECT_FALSE(pasted) << "keys sent to a lost server were reported sent";
  EXPECT_FALSE(paste->focus().window);

  // The desktop starts its X server again: the next use opens a new connection.
  ASSERT_TRUE(server_.start());
  EXPECT_TRUE(clipboard->set_text("after", Selection::clipboard));
  EXPECT_TRUE(paste->press_paste(PasteKeys::ctrl_v));
  // And the new connections fail as the first did when it goes again.
  server_.kill();
  EXPECT_FALSE(clipboard->set_text("gone again", Selection::clipboard));
  EXPECT_FALSE(paste->press_paste(PasteKeys::ctrl_v));
}

// A server that takes new connections and never answers them (a hung XWayland): the open fails
// within its bound, the next one fails at once rather than start a second connect, and once the
// hung connect has ended a new one goes through.
TEST(XDisplayHangIt, AConnectThatHangsFailsWithinItsBoundAndTheNextWorksOnceItEnded) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY"), "X display");
  testing::XDisplayProxy proxy;
  ASSERT_TRUE(proxy.listening());
  testing::ScopedEnvVars env;
  env.set("DISPLAY", proxy.name());
  ASSERT_TRUE(open_x_display(testing::kWaitBound)) << "the proxy passes connections on";
  proxy.stop_answering();
  EXPECT_FALSE(open_x_display(std::chrono::milliseconds(200)));
  EXPECT_FALSE(open_x_display(std::chrono::milliseconds(200)));
  EXPECT_EQ(proxy.unanswered(), 1u);
  proxy.answer_again();
  EXPECT_TRUE(testing::eventually("a new connection",
                                  [] { return open_x_display(std::chrono::milliseconds(200)) != nullptr; }));
}

}  // namespace
}  // namespace parlix::platform

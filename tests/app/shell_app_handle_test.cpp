/*
 * Drives the handle through what the test passes in and checks what comes out the other side:
 * events at the emitter's listeners, focus from a callback, notifications at a fake notifier or,
 * with none given, as a line in the log.
 */
#include "app/shell_app_handle.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"
#include "platform/fake/fake_notifier.h"

namespace parlix::app {
namespace {

TEST(ShellAppHandle, EmitsThroughTheEmitterAndReportsNothingItDidNotDo) {
  EventEmitter emitter;
  std::vector<std::string> seen;
  for (const char* name : {"hotkey-toggle", "debug"})
    emitter.listen(name, [&](const Event& e) { seen.push_back(std::string(e.name) + "=" + e.payload_json); });
  std::atomic<bool> focused = false;
  ShellAppHandle handle(emitter, [&] { return focused.load(); });
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });

  handle.emit("debug", "line");
  handle.emit_hotkey_toggle();
  EXPECT_FALSE(handle.main_window_focused());
  // The callback is asked again at each call, so flipping the flag after construction turns the
  // answer from false to true.
  focused = true;
  EXPECT_TRUE(handle.main_window_focused());
  handle.update_tray_language("de");
  EXPECT_EQ(handle.tray_language(), "de");
  handle.notify("Title", "secret dictated body");
  // The sink refers to the local `lines`, so it is detached before a failing ASSERT below can
  // leave the test.
  log::set_sink(nullptr);

  // Payloads arrive as JSON: the string keeps its quotes, and the toggle carries null.
  EXPECT_EQ(seen, (std::vector<std::string>{"debug=\"line\"", "hotkey-toggle=null"}));
  // One line in all: only the notification logged, and its body stays out.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("no notifier"), std::string::npos);
  EXPECT_EQ(lines[0].find("secret dictated body"), std::string::npos);
}

TEST(ShellAppHandle, NotifiesThroughTheDesktopsNotifier) {
  EventEmitter emitter;
  auto notifier = std::make_shared<platform::fake::FakeNotifier>();
  ShellAppHandle handle(emitter, [] { return false; }, nullptr, notifier);
  handle.notify("Language switched", "de");
  EXPECT_EQ(notifier->shown(), (std::vector<platform::fake::ShownNotification>{{"Language switched", "de"}}));
}

}  // namespace
}  // namespace parlix::app

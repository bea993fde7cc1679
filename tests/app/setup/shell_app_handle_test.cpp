/*
 * Checks a handle that passes the application's calls on to outlets it is given: an event emitter,
 * a focus probe, a notifier and a window-seen probe. The tests build it with different outlets
 * missing, call it, and read back what the listeners, the log sink or the fake notifier recorded.
 * The last two cut the outlets with disconnect, first between calls and then while another thread
 * is still inside one.
 */
#include "app/setup/shell_app_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/log.h"
#include "platform/fake/fake_notifier.h"
#include "support/eventually.h"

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
  // The sink captures a local vector by reference, so it must be unset before the test returns.
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });

  handle.emit("debug", "line");
  handle.emit_hotkey_toggle();
  EXPECT_FALSE(handle.main_window_focused());
  focused = true;
  EXPECT_TRUE(handle.main_window_focused());
  EXPECT_TRUE(handle.main_window_seen()) << "a shell that cannot tell counts the window as seen";
  handle.update_tray_language("de");
  EXPECT_EQ(handle.tray_language(), "de");
  handle.notify("Title", "secret dictated body");
  log::set_sink(nullptr);

  // Payloads arrive as JSON text: the string line keeps its quotes, and the toggle, which carries
  // no data, reads null.
  EXPECT_EQ(seen, (std::vector<std::string>{"debug=\"line\"", "hotkey-toggle=null"}));
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("no notifier"), std::string::npos);
  // The log may say that a notification was dropped, but must not repeat its body, which can hold
  // dictated text.
  EXPECT_EQ(lines[0].find("secret dictated body"), std::string::npos);
}

TEST(ShellAppHandle, NotifiesThroughTheDesktopsNotifier) {
  EventEmitter emitter;
  auto notifier = std::make_shared<platform::fake::FakeNotifier>();
  ShellAppHandle handle(
      emitter, [] { return false; }, nullptr, notifier);
  handle.notify("Language switched", "de");
  EXPECT_EQ(notifier->shown(), (std::vector<platform::fake::ShownNotification>{{"Language switched", "de"}}));
}

TEST(ShellAppHandle, AfterDisconnectNoCallReachesAnOutlet) {
  EventEmitter emitter;
  int events = 0;
  emitter.listen("debug", [&](const Event&) { ++events; });
  auto notifier = std::make_shared<platform::fake::FakeNotifier>();
  std::atomic<bool> seen = false;
  ShellAppHandle handle(
      emitter, [] { return true; }, nullptr, notifier, [&] { return seen.load(); });
  EXPECT_FALSE(handle.main_window_seen());
  seen = true;
  EXPECT_TRUE(handle.main_window_seen());
  handle.disconnect();
  handle.emit("debug", "late");
  handle.emit_hotkey_toggle();
  handle.notify("Title", "body");
  // This call and the next have no outlet to inspect; they only have to return normally after the
  // disconnect.
  handle.refresh_tray_menu(true);
  handle.spawn_mark_activation("recording");
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(notifier->shown().empty());
  // The probe would answer true, so false shows that it is no longer asked.
  EXPECT_FALSE(handle.main_window_focused());
  EXPECT_FALSE(handle.main_window_seen());
}

// A call under way (here an event whose listener is still running) keeps its outlets until it
// returns: disconnect waits for it, and only calls made after that find nothing.
TEST(ShellAppHandle, DisconnectWaitsForTheCallUnderWay) {
  EventEmitter emitter;
  std::promise<void> entered, release;
  std::atomic<int> probes = 0;
  std::atomic<bool> listener_done = false;
  emitter.listen("slow", [&](const Event&) {
    entered.set_value();
    release.get_future().wait();
    listener_done = true;
  });
  emitter.listen("probe", [&](const Event&) { ++probes; });
  ShellAppHandle handle(emitter, [] { return false; });
  std::thread caller([&] { handle.emit("slow", nullptr); });
  // Without this wait, disconnect could run before the slow call had begun and would have nothing
  // to wait for.
  entered.get_future().wait();
  std::atomic<bool> disconnected = false;
  std::thread closer([&] {
    handle.disconnect();
    disconnected = true;
  });
  // Once a new call finds the outlets cut, disconnect is waiting for the slow one.
  ASSERT_TRUE(testing::eventually([&] {
    // A count going from 3 to 4 means the event still got through; staying at 3 means the outlets
    // are cut.
    const int before = probes.load();
    handle.emit("probe", nullptr);
    return probes.load() == before;
  }));
  EXPECT_FALSE(disconnected.load());
  // Must come before the joins: the caller is blocked in the listener, and the closer waits for
  // the caller.
  release.set_value();
  caller.join();
  closer.join();
  EXPECT_TRUE(listener_done.load());
  EXPECT_TRUE(disconnected.load());
}

}  // namespace
}  // namespace parlix::app

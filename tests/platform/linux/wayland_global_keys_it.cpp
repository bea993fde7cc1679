// Push-to-talk on a Wayland desktop whose keyboards cannot be read, through the shortcut portal
// that the desktop's routes name, against a fake portal on the test's own session bus.
#include "platform/linux/wayland_global_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/linux/desktop_session.h"
#include "recording/hotkey_manager.h"
#include "support/eventually.h"
#include "support/fake_shortcuts_portal.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

using testing::FakeShortcutsPortal;
using namespace std::chrono_literals;

class WaylandGlobalKeysIt : public testing::TempHome {};

// GNOME 48's portal offers the shortcuts: the press and the release of the bound chord are the
// dictation's start and end, as the held hotkey's would be.
TEST_F(WaylandGlobalKeysIt, PushToTalkThroughTheShortcutPortalOnADesktopNamedGnome) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "session bus");
  const DesktopSession session = choose_desktop_session(
      {.session_type = "wayland", .wayland_display = "wayland-0", .current_desktop = "ubuntu:GNOME"});
  ASSERT_EQ(session, (DesktopSession{SessionKind::wayland, Desktop::gnome}));
  FakeShortcutsPortal portal({.create_session = 0, .bind_shortcuts = 0});
  ASSERT_TRUE(portal.owned());
  // No keyboard the user may read: a folder without devices.
  std::filesystem::create_directories(root() / "input");
  auto keys = make_wayland_global_keys(session.desktop, root() / "input");

  auto [ptt_tx, ptt_rx] = channel<hotkeys::PttEvent>();
  auto [repaste_tx, repaste_rx] = channel<hotkeys::Repaste>();
  auto [lang_tx, lang_rx] = channel<hotkeys::LangToggle>();
  auto manager = hotkeys::HotkeyManager::register_hotkeys(*keys, {"", "Cmd+Option+Space", "", ""}, ptt_tx, repaste_tx,
                                                          lang_tx, [] {});
  ASSERT_TRUE(manager.watching()) << "the portal took the hotkeys";
  const auto bound = portal.wait_for_binding();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].preferred_trigger, "ALT+LOGO+space");

  for (int dictation = 0; dictation < 2; ++dictation) {
    SCOPED_TRACE(dictation);
    portal.activate(bound[0].id, true);
    EXPECT_EQ(ptt_rx.recv_for(testing::kWaitBound).value, hotkeys::PttEvent::Start);
    portal.activate(bound[0].id, false);
    EXPECT_EQ(ptt_rx.recv_for(testing::kWaitBound).value, hotkeys::PttEvent::Stop);
  }
}

}  // namespace
}  // namespace parlix::platform

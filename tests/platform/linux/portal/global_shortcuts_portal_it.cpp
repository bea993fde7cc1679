// The shortcuts portal client against a fake portal on the test's own session bus.
#include "platform/linux/portal/global_shortcuts_portal.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_shortcuts_portal.h"
#include "support/key_recorder.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

using testing::FakeShortcutsPortal;

const KeyChord kSuperAltSpace{49, {.cmd = true, .option = true}};
const KeyChord kCtrlShiftF1{122, {.shift = true, .ctrl = true}};
const std::string kSuperAltSpaceId = "parlix-ALT+LOGO+space";
const std::string kCtrlShiftF1Id = "parlix-CTRL+SHIFT+F1";

bool bus_running() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// The bind's answer may come before the first activation or not at all (the desktop's dialog
// still open, the shortcut known from an earlier run): the activations count either way.
TEST(GlobalShortcutsPortal, BindsEachChordAndTurnsActivationsIntoKeys) {
  PARLIX_REQUIRE_SERVICE(bus_running(), "session bus");
  for (const std::optional<unsigned> bind_answer : {std::optional<unsigned>(0), std::optional<unsigned>()}) {
    SCOPED_TRACE(bind_answer ? "bind answered" : "bind not answered");
    FakeShortcutsPortal portal({.create_session = 0, .bind_shortcuts = bind_answer});
    ASSERT_TRUE(portal.owned());
    testing::KeyRecorder recorder;
    auto watch = make_global_shortcuts_portal()->start({kSuperAltSpace, kCtrlShiftF1}, recorder.handler());
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_EQ(portal.wait_for_binding(), (std::vector<FakeShortcutsPortal::Bound>{
                                             {kSuperAltSpaceId, "Parlix hotkey ALT+LOGO+space", "ALT+LOGO+space"},
                                             {kCtrlShiftF1Id, "Parlix hotkey CTRL+SHIFT+F1", "CTRL+SHIFT+F1"}}));

    portal.activate(kSuperAltSpaceId, true);
    portal.activate(kSuperAltSpaceId, true);  // held: the desktop repeats it
    portal.activate(kSuperAltSpaceId, false);
    portal.activate(kSuperAltSpaceId, false);  // a second release is no key
    portal.activate(kSuperAltSpaceId, true, "/org/freedesktop/portal/desktop/session/other/session");
    portal.activate("parlix-unknown", true);
    portal.activate(kCtrlShiftF1Id, true);
    EXPECT_EQ(recorder.until("down 122 sk"), (std::vector<std::string>{"down 49 co", "down 49 co repeat", "up 49 co"}));
  }
}

TEST(GlobalShortcutsPortal, StartFailsWithTheReason) {
  PARLIX_REQUIRE_SERVICE(bus_running(), "session bus");
  struct Case {
    const char* name;
    std::optional<FakeShortcutsPortal::Answers> portal;
    std::vector<KeyChord> chords;
    std::string reason_start;
  };
  const std::vector<Case> cases = {
      {"no portal on the bus", std::nullopt, {kSuperAltSpace}, "the desktop offers no shortcut portal: "},
      {"the session refused",
       FakeShortcutsPortal::Answers{.create_session = 2},
       {kSuperAltSpace},
       "the shortcut portal made no session: response 2"},
      {"only modifier-only hotkeys",
       FakeShortcutsPortal::Answers{},
       {},
       "no hotkey has a key: a hotkey of modifiers alone (such as Super+Alt) cannot be bound through the "
       "desktop's shortcut portal: give it a key, for example Super+Alt+Space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeShortcutsPortal> portal;
    if (c.portal) portal.emplace(*c.portal);
    testing::KeyRecorder recorder;
    auto watch = make_global_shortcuts_portal()->start(c.chords, recorder.handler());
    ASSERT_FALSE(watch);
    EXPECT_TRUE(watch.error().starts_with(c.reason_start)) << watch.error();
  }
}

// A watch dropped while the desktop's dialog is still open ends at once, and the signals of its
// session reach nobody afterwards, while a newer watch gets its own.
TEST(GlobalShortcutsPortal, ADroppedWatchHearsNothingMore) {
  PARLIX_REQUIRE_SERVICE(bus_running(), "session bus");
  FakeShortcutsPortal portal({.create_session = 0, .bind_shortcuts = std::nullopt});
  ASSERT_TRUE(portal.owned());
  testing::KeyRecorder first;
  auto watch = make_global_shortcuts_portal()->start({kSuperAltSpace}, first.handler());
  ASSERT_TRUE(watch) << watch.error();
  portal.wait_for_binding();
  const std::string first_session = portal.session();
  watch->reset();

  testing::KeyRecorder second;
  auto next = make_global_shortcuts_portal()->start({kSuperAltSpace}, second.handler());
  ASSERT_TRUE(next) << next.error();
  ASSERT_NE(portal.session(), first_session);
  portal.activate(kSuperAltSpaceId, true, first_session);
  portal.activate(kSuperAltSpaceId, true);
  EXPECT_EQ(second.until("down 49 co"), std::vector<std::string>{});
  EXPECT_EQ(first.all(), std::vector<std::string>{});
}

}  // namespace
}  // namespace parlix::platform

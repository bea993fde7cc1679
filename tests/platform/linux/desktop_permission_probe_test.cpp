// The keys answers of the desktop's permission probe on the Wayland desktops, over temporary
// device folders and fake compositor and portal answers.
#include "platform/linux/desktop_permission_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "base/log.h"
#include "platform/linux/key_routes.h"
#include "platform/linux/pulse.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

namespace fs = std::filesystem;

// Builds the surroundings of a probe: a device folder and a uinput path under the temporary root,
// plus sets of interface names that play the compositor's and the portal's offers. What the probe
// asks of those two is recorded.
class DesktopPermissionProbeTest : public testing::TempHome {
 protected:
  DesktopPermissionProbeTest() {
    fs::create_directories(input());
    fs::create_directories(root() / "dev");
  }

  fs::path input() const { return root() / "dev/input"; }
  fs::path uinput() const { return root() / "dev/uinput"; }
  // A stand-in keyboard the reader could read: a FIFO opens like a device.
  void add_keyboard(const std::string& name) const { ASSERT_EQ(::mkfifo((input() / name).c_str(), 0600), 0); }
  // An ordinary file does here, since it can be opened for writing like the device.
  void add_uinput() const { write_file("dev/uinput", ""); }

  // The sets are copied into the callbacks, so the caller's may go, but the callbacks also keep
  // `this`: the probe must not be asked after the fixture has ended. PulseAudio gets a path with
  // no server, as the key answers do not need it.
  std::shared_ptr<PermissionProbe> probe(DesktopSession session, std::set<std::string> compositor,
                                         std::set<std::string> portal) {
    KeyFacilities keys{
        .input_folder = input(),
        .uinput_device = uinput(),
        .compositor_offers = [this, compositor](std::string_view i) { return ask(compositor, i); },
        .portal_offers = [this, portal](std::string_view i) { return ask(portal, i); },
    };
    return make_desktop_permission_probe(std::make_shared<pulse::Context>("unix:/nonexistent/pulse"), session,
                                         std::move(keys));
  }

  std::set<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  // Records the question before answering, so asked() also shows interfaces that were not offered.
  // The lock lets questions come from several threads.
  bool ask(const std::set<std::string>& offered, std::string_view interface) {
    std::lock_guard lock(mutex_);
    asked_.emplace(interface);
    return offered.contains(std::string(interface));
  }
  std::mutex mutex_;
  // A set, so repeated questions count once and their order is not kept.
  std::set<std::string> asked_;
};

constexpr const char* kVirtualKeyboard = "zwp_virtual_keyboard_manager_v1";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
const std::set<std::string> kAllPortals = {kShortcuts, kRemoteDesktop};
const std::set<std::string> kWlroots = {kVirtualKeyboard};

TEST_F(DesktopPermissionProbeTest, KeysAnswersFollowTheWaylandDesktop) {
  // One row: the desktop, what is there (keyboard device, uinput, compositor and portal offers),
  // and the routes expected for reading and for sending.
  struct Case {
    const char* what;
    Desktop desktop;
    bool keyboard, uinput;
    std::set<std::string> compositor, portal;
    KeyRoute reading, sending;
  };
  // Rows differ by what is offered as well as by desktop. Sway with everything but portals must
  // pick the devices over the virtual keyboard, while KDE with a keyboard but no uinput reads from
  // the device and sends through the portal.
  const Case cases[] = {
      {"sway, nothing", Desktop::sway, false, false, {}, {}, KeyRoute::none, KeyRoute::none},
      {"sway, virtual keyboard", Desktop::sway, false, false, kWlroots, {}, KeyRoute::none, KeyRoute::virtual_keyboard},
      {"sway, devices first", Desktop::sway, true, true, kWlroots, {}, KeyRoute::input_devices, KeyRoute::uinput},
      {"river", Desktop::wlroots, false, false, kWlroots, {}, KeyRoute::none, KeyRoute::virtual_keyboard},
      // The shortcut portal wherever it is offered; sway's windows take no keys from RemoteDesktop.
      {"sway, portals",
       Desktop::sway,
       false,
       false,
       {},
       kAllPortals,
       KeyRoute::global_shortcuts_portal,
       KeyRoute::none},
      {"GNOME 48, portals", Desktop::gnome, false, false, kWlroots, kAllPortals, KeyRoute::global_shortcuts_portal,
       KeyRoute::remote_desktop_portal},
      {"GNOME 43, no shortcut portal",
       Desktop::gnome,
       false,
       false,
       {},
       {kRemoteDesktop},
       KeyRoute::none,
       KeyRoute::remote_desktop_portal},
      {"GNOME, devices", Desktop::gnome, true, true, {}, kAllPortals, KeyRoute::input_devices, KeyRoute::uinput},
      {"GNOME, nothing", Desktop::gnome, false, false, {}, {}, KeyRoute::none, KeyRoute::none},
      {"KDE, portals",
       Desktop::kde,
       false,
       false,
       {},
       kAllPortals,
       KeyRoute::global_shortcuts_portal,
       KeyRoute::remote_desktop_portal},
      {"KDE, devices",
       Desktop::kde,
       true,
       false,
       {},
       kAllPortals,
       KeyRoute::input_devices,
       KeyRoute::remote_desktop_portal},
      {"other desktop", Desktop::other, false, false, kWlroots, kAllPortals, KeyRoute::global_shortcuts_portal,
       KeyRoute::virtual_keyboard},
      {"KDE, a virtual keyboard for its input method only",
       Desktop::kde,
       false,
       false,
       kWlroots,
       {},
       KeyRoute::none,
       KeyRoute::none},
      {"other desktop, devices", Desktop::other, true, true, {}, {}, KeyRoute::input_devices, KeyRoute::uinput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row left, or its event3 would make add_keyboard fail and its
    // devices would win in a row that expects none. Removing a uinput file that is not there is no
    // error.
    fs::remove_all(input());
    fs::create_directories(input());
    fs::remove(uinput());
    if (c.keyboard) add_keyboard("event3");
    if (c.uinput) add_uinput();
    const auto p = probe({SessionKind::wayland, c.desktop}, c.compositor, c.portal);
    EXPECT_EQ(p->session(), (DesktopSession{SessionKind::wayland, c.desktop}));
    // Compared by code, so a failure names the routes.
    EXPECT_EQ(key_route_code(p->key_reading()), key_route_code(c.reading));
    EXPECT_EQ(key_route_code(p->key_sending()), key_route_code(c.sending));
  }
}

// The probe answers from the table the key backends are built from: on each Wayland desktop,
// a route the table names is answered when it alone is there, the first of the table's when all
// are, and a route the table leaves out never.
TEST_F(DesktopPermissionProbeTest, EachAnswerIsTheFirstRouteOfTheDesktopsTableThatIsThere) {
  // The routes a Wayland session can have; x11 is left out, and the display's own case follows at
  // the end.
  const KeyRoute all[] = {KeyRoute::input_devices, KeyRoute::global_shortcuts_portal, KeyRoute::uinput,
                          KeyRoute::virtual_keyboard, KeyRoute::remote_desktop_portal};
  // Makes `present` (all when empty) there and probes.
  const auto probe_with = [&](Desktop desktop, std::span<const KeyRoute> present) {
    // Starts from nothing on each call, so only the routes in `present` can be found.
    fs::remove_all(input());
    fs::create_directories(input());
    fs::remove(uinput());
    std::set<std::string> compositor, portal;
    for (const KeyRoute r : present) {
      if (r == KeyRoute::input_devices) add_keyboard("event1");
      if (r == KeyRoute::uinput) add_uinput();
      if (r == KeyRoute::virtual_keyboard) compositor.insert(kVirtualKeyboard);
      if (r == KeyRoute::global_shortcuts_portal) portal.insert(kShortcuts);
      if (r == KeyRoute::remote_desktop_portal) portal.insert(kRemoteDesktop);
    }
    const auto p = probe({SessionKind::wayland, desktop}, compositor, portal);
    // Both answers come from the same probe and the same surroundings.
    return std::pair{p->key_reading(), p->key_sending()};
  };
  for (const Desktop desktop : {Desktop::gnome, Desktop::kde, Desktop::sway, Desktop::wlroots, Desktop::other}) {
    SCOPED_TRACE(desktop_code(desktop));
    const DesktopKeyRoutes routes = key_routes({SessionKind::wayland, desktop});
    // Asserted, not expected: front() on an empty list below would be undefined.
    ASSERT_FALSE(routes.reading.empty());
    ASSERT_FALSE(routes.sending.empty());
    // With everything there, only the order of the table can decide, so the answer must be its
    // first entry.
    const auto [first_reading, first_sending] = probe_with(desktop, all);
    EXPECT_EQ(key_route_code(first_reading), key_route_code(routes.reading.front()));
    EXPECT_EQ(key_route_code(first_sending), key_route_code(routes.sending.front()));
    for (const KeyRoute route : all) {
      SCOPED_TRACE(key_route_code(route));
      // A span over the single loop variable: this route is there and no other.
      const auto [reading, sending] = probe_with(desktop, std::span(&route, 1));
      // A route may serve one direction only. With just uinput there, a table that lists it for
      // sending must give uinput for sending and none for reading.
      const bool reads = has_route(routes.reading, route), sends = has_route(routes.sending, route);
      EXPECT_EQ(key_route_code(reading), key_route_code(reads ? route : KeyRoute::none));
      EXPECT_EQ(key_route_code(sending), key_route_code(sends ? route : KeyRoute::none));
    }
  }
  // X11 reads and sends through its display alone.
  const DesktopKeyRoutes x11 = key_routes({SessionKind::x11, Desktop::other});
  EXPECT_TRUE(std::ranges::equal(x11.reading, std::array{KeyRoute::x11}));
  EXPECT_TRUE(std::ranges::equal(x11.sending, std::array{KeyRoute::x11}));
}

TEST_F(DesktopPermissionProbeTest, OnlyEventDevicesThatOpenCountAsKeyboards) {
  // One probe serves the whole test while the folder changes under it, so each answer also shows
  // that nothing is remembered from the last. No portal or compositor offers stand in for a
  // missing device.
  const auto p = probe({SessionKind::wayland, Desktop::gnome}, {}, {});
  EXPECT_EQ(p->key_reading(), KeyRoute::none) << "an empty folder";
  fs::create_directories(input() / "by-id");
  write_file("dev/input/mice", "");
  // A FIFO that opens just like a keyboard's, so only its name can rule it out.
  add_keyboard("mouse0");
  EXPECT_EQ(p->key_reading(), KeyRoute::none) << "entries that are no event devices";
  // The reverse case: the name fits, but a folder is no device. It stays for the next steps, where
  // event12 must be found beside it.
  fs::create_directories(input() / "event7");
  EXPECT_EQ(p->key_reading(), KeyRoute::none) << "a folder named like a device";
  add_keyboard("event12");
  EXPECT_EQ(p->key_reading(), KeyRoute::input_devices) << "asked afresh: a keyboard that appeared";
  fs::remove(input() / "event12");
  EXPECT_EQ(p->key_reading(), KeyRoute::none) << "and one that went";
  fs::remove_all(input());
  EXPECT_EQ(p->key_reading(), KeyRoute::none) << "no folder at all";
  // Root opens files whatever their mode, so the refusals below can be seen only as another user.
  if (::geteuid() != 0) {
    fs::create_directories(input());
    add_keyboard("event0");
    ASSERT_EQ(::chmod((input() / "event0").c_str(), 0), 0);
    EXPECT_EQ(p->key_reading(), KeyRoute::none) << "a keyboard the user may not read (not in group input)";
    add_uinput();
    // Readable but not writable: sending needs to write, so being able to open it for reading must
    // not be enough.
    ASSERT_EQ(::chmod(uinput().c_str(), 0400), 0);
    EXPECT_EQ(p->key_sending(), KeyRoute::none) << "a /dev/uinput the user may not write";
  }
}

// A Wayland session never falls back to X11's extensions, whose keys reach XWayland only.
TEST_F(DesktopPermissionProbeTest, WaylandAsksNoX11Display) {
  const auto p = probe({SessionKind::wayland, Desktop::sway}, {}, {});
  ::setenv("DISPLAY", ":0", 1);
  EXPECT_EQ(p->key_reading(), KeyRoute::none);
  EXPECT_EQ(p->key_sending(), KeyRoute::none);
  // With no devices there, the probe gets as far as asking. The exact set shows that sway's
  // reading asks for the shortcut portal and its sending for the virtual keyboard, and that
  // RemoteDesktop is not even asked about.
  EXPECT_EQ(asked(), (std::set<std::string>{kShortcuts, kVirtualKeyboard}));
  ::unsetenv("DISPLAY");
}

// A desktop portal that does not answer (until the test lets it) holds the key answers, not the
// start-up that logs them; the line then logged is the answer the portal gave.
TEST_F(DesktopPermissionProbeTest, TheKeyRouteLogDoesNotHoldTheStartForAPortalThatDoesNotAnswer) {
  std::mutex mutex;
  std::condition_variable changed;
  // All three are guarded by `mutex`: `answering` is set once the portal is asked, `released` lets
  // it answer, and `timed_out` notes that it gave up waiting.
  bool answering = false, released = false, timed_out = false;
  KeyFacilities keys{
      .input_folder = input(),
      .uinput_device = uinput(),
      .compositor_offers = [](std::string_view) { return false; },
      .portal_offers =
          [&](std::string_view) {
            // The wait gives up the mutex while it sleeps, which is how the test below gets in to
            // set `released`. The flag then stays set, so a later question passes without waiting.
            std::unique_lock lock(mutex);
            answering = true;
            changed.notify_all();
            // Bounded, so a start that does wait for the portal fails the test through `timed_out`
            // instead of hanging it.
            if (!changed.wait_for(lock, testing::kWaitBound, [&] { return released; })) timed_out = true;
            return true;
          },
  };
  // Shared with the sink, so the lines live as long as either the sink or the test holds them.
  auto lines = std::make_shared<testing::LogLines>();
  log::set_sink([lines](std::string_view line) { lines->add(std::string(line)); });
  log_key_routes_in_background(
      make_desktop_permission_probe(std::make_shared<pulse::Context>("unix:/nonexistent/pulse"),
                                    {SessionKind::wayland, Desktop::kde}, std::move(keys)));
  {
    // Here already: the call did not wait for the portal, which is still asked.
    std::unique_lock lock(mutex);
    // The flag in the predicate covers both orders: the portal may have been asked before this
    // wait begins or only during it.
    ASSERT_TRUE(changed.wait_for(lock, testing::kWaitBound, [&] { return answering; })) << "the portal was asked";
    released = true;
    changed.notify_all();
  }
  // Polled, since the line is logged from the background after the release. Both routes are the
  // portal's because the device folder is empty, there is no uinput file and the compositor offers
  // nothing.
  EXPECT_TRUE(testing::eventually("the key routes in the log", [&] {
    return lines->has(
        "[PLATFORM] Keys read through: global_shortcuts_portal; keys sent through: remote_desktop_portal");
  }));
  log::set_sink(nullptr);
  std::lock_guard lock(mutex);
  // Had the call waited for the portal, `released` would have come only after the portal's wait
  // ran out, and this flag would be set.
  EXPECT_FALSE(timed_out) << "the portal was let answer only after the call had returned";
}

}  // namespace
}  // namespace parlix::platform

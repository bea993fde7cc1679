// The desktop's permission probes under Xvfb with the test PulseAudio: what they grant with the
// services there, and without them; and a desktop portal on the private session bus that holds
// its answers.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "app/system/permissions.h"
#include "platform/linux/desktop/desktop_settings_launcher.h"
#include "platform/linux/desktop_permission_probe.h"
#include "platform/linux/pulse/pulse.h"
#include "support/eventually.h"
#include "support/fake_bus_service.h"
#include "support/pulse_env.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(DesktopPermissionProbe, GrantsWhatXvfbAndPulseAudioOfferAndNothingWithoutThem) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && testing::pulse_available(), "X display and PulseAudio");
  const permissions::Permissions perms(make_desktop_permission_probe(std::make_shared<pulse::Context>()),
                                       make_desktop_settings_launcher());
  EXPECT_EQ(permissions::to_json(perms.snapshot()).dump(),
            R"({"accessibility":"granted","microphone":"granted","screen_recording":"granted",)"
            R"("keyboard":{"session":"x11","desktop":"other","read":"x11","send":"x11","remedies":[]}})");

  // Under Wayland the same X server is XWayland, whose keys reach X windows only.
  const auto empty = fs::path(::testing::TempDir()) / "parlix-no-input-devices";
  const auto wayland =
      make_desktop_permission_probe(std::make_shared<pulse::Context>(), {SessionKind::wayland, Desktop::gnome},
                                    {.input_folder = empty,
                                     .uinput_device = empty / "uinput",
                                     .compositor_offers = [](std::string_view) { return false; },
                                     .portal_offers = [](std::string_view) { return false; }});
  EXPECT_EQ(wayland->key_reading(), KeyRoute::none);
  EXPECT_EQ(wayland->key_sending(), KeyRoute::none);

  ScopedEnv no_display("DISPLAY", ":99999");
  const permissions::Permissions absent(
      make_desktop_permission_probe(std::make_shared<pulse::Context>("unix:/nonexistent/pulse")),
      make_desktop_settings_launcher());
  EXPECT_EQ(
      permissions::to_json(absent.snapshot()).dump(),
      R"({"accessibility":"notdetermined","microphone":"denied","screen_recording":"notdetermined",)"
      R"("keyboard":{"session":"x11","desktop":"other","read":"none","send":"none","remedies":["x11_extensions"]}})");
}

// A desktop portal with the GlobalShortcuts and RemoteDesktop interfaces whose "version" answers
// wait until the test gives them.
class HeldPortal {
 public:
  HeldPortal()
      : service_("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
                 "<property name='version' type='u' access='read'/></interface>"
                 "<interface name='org.freedesktop.portal.RemoteDesktop'>"
                 "<property name='version' type='u' access='read'/></interface></node>",
                 // Without a get_property, each Get comes as a call, answered when the test says.
                 GDBusInterfaceVTable{&on_call, nullptr, nullptr, {}}, this) {}
  ~HeldPortal() { answer_all(); }
  bool owned() const { return service_.owned(); }

  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void answer_all() {
    std::lock_guard lock(mutex_);
    for (GDBusMethodInvocation* call : held_)
      g_dbus_method_invocation_return_value(call, g_variant_new("(v)", g_variant_new_uint32(1)));
    held_.clear();
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* call, gpointer self) {
    auto* portal = static_cast<HeldPortal*>(self);
    std::lock_guard lock(portal->mutex_);
    portal->held_.push_back(call);
  }

  std::mutex mutex_;
  std::vector<GDBusMethodInvocation*> held_;  // guarded by mutex_
  testing::FakeBusService service_;           // last: its thread calls on_call
};

TEST(DesktopPermissionProbe, OneSnapshotAsksThePortalsQuestionsAtOnce) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");
  HeldPortal portal;
  ASSERT_TRUE(portal.owned());
  // On KDE without the kernel's keyboards or /dev/uinput, both key routes are the portal's.
  const auto empty = fs::path(::testing::TempDir()) / "parlix-no-input-devices";
  const permissions::Permissions perms(
      make_desktop_permission_probe(std::make_shared<pulse::Context>("unix:/nonexistent/pulse"),
                                    {SessionKind::wayland, Desktop::kde},
                                    {.input_folder = empty,
                                     .uinput_device = empty / "uinput",
                                     .compositor_offers = [](std::string_view) { return false; }}),
      make_desktop_settings_launcher(), testing::kWaitBound);
  auto snapshot = std::async(std::launch::async, [&] { return perms.snapshot(); });
  // Asked one after another, the second question would wait for the first one's answer.
  ASSERT_TRUE(testing::eventually("both portal questions held at once", [&] { return portal.held() == 2; }));
  portal.answer_all();
  const permissions::KeyboardAccess keys = snapshot.get().keyboard;
  EXPECT_EQ(keys.reading, KeyRoute::global_shortcuts_portal);
  EXPECT_EQ(keys.sending, KeyRoute::remote_desktop_portal);
}

}  // namespace
}  // namespace parlix::platform

// The desktop's permission probes under Xvfb with the test PulseAudio: what they grant with the
// services there, and without them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/system/permissions.h"
#include "platform/linux/desktop_permission_probe.h"
#include "platform/linux/desktop_settings_launcher.h"
#include "platform/linux/pulse.h"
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
}  // namespace
}  // namespace parlix::platform

// The desktop's colour scheme on the private session bus: from a fake settings portal (its
// current call, the older one, or none for the setting) and, where no portal answers, from
// GNOME's own key in GSettings (kept in memory by the test services); read at the start and
// followed when it changes.
#include "platform/linux/portal/appearance_portal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/fake_settings_portal.h"
#include "support/temp_home.h"
#include "support/web_view_js.h"

namespace parlix::platform {
namespace {

using namespace std::chrono_literals;
using Calls = testing::FakeSettingsPortal::Calls;

bool gnome_schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  const bool has = schema && g_settings_schema_has_key(schema, "color-scheme");
  if (schema) g_settings_schema_unref(schema);
  return has;
}

void set_gnome(const char* value) {
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_string(settings, "color-scheme", value);
  g_settings_sync();
  g_object_unref(settings);
}

struct Case {
  const char* name;
  std::optional<Calls> portal;  // none: no portal on the bus
  std::uint32_t portal_value;
  const char* gnome_value;
  ColorScheme at_start;
  // The change the desktop then makes: through the portal when it answers for the setting,
  // else through GNOME's key.
  std::uint32_t portal_change;
  const char* gnome_change;
  ColorScheme after_change;
};

class AppearancePortalIt : public testing::TempHome {};

TEST_F(AppearancePortalIt, ReadsTheSchemeAtTheStartAndFollowsItsChanges) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");
  PARLIX_REQUIRE_SERVICE(std::getenv("GSETTINGS_BACKEND") && std::string(std::getenv("GSETTINGS_BACKEND")) == "memory",
                         "GSettings kept in memory");
  PARLIX_REQUIRE_SERVICE(gnome_schema_installed(), "GNOME's desktop schemas");
  const Case cases[] = {
      {"portal", Calls::read_and_read_one, 1, "prefer-light", ColorScheme::prefer_dark, 2, nullptr,
       ColorScheme::prefer_light},
      {"older portal", Calls::read_only, 2, "prefer-dark", ColorScheme::prefer_light, 1, nullptr,
       ColorScheme::prefer_dark},
      {"portal back to no preference", Calls::read_and_read_one, 1, "default", ColorScheme::prefer_dark, 0, nullptr,
       ColorScheme::no_preference},
      {"portal without the setting", Calls::no_color_scheme, 1, "prefer-dark", ColorScheme::prefer_dark, 0,
       "prefer-light", ColorScheme::prefer_light},
      {"no portal", std::nullopt, 0, "prefer-light", ColorScheme::prefer_light, 0, "default",
       ColorScheme::no_preference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_gnome(c.gnome_value);
    std::optional<testing::FakeSettingsPortal> portal;
    if (c.portal) {
      portal.emplace(c.portal_value, *c.portal);
      ASSERT_TRUE(portal->owned());
    }
    auto setting = make_appearance_portal();
    std::vector<ColorScheme> heard;
    setting->follow([&](ColorScheme scheme) { heard.push_back(scheme); });
    ASSERT_TRUE(testing::pump_until([&] { return setting->current() == c.at_start; }, 60s))
        << "the scheme at the start, waited for 60 s";
    EXPECT_EQ(heard, std::vector<ColorScheme>{c.at_start});

    if (portal) portal->send_other_change();
    if (c.gnome_change)
      set_gnome(c.gnome_change);
    else
      portal->set(c.portal_change);
    ASSERT_TRUE(testing::pump_until([&] { return setting->current() == c.after_change; }, 60s))
        << "the changed scheme, waited for 60 s";
    EXPECT_EQ(heard, (std::vector<ColorScheme>{c.at_start, c.after_change})) << "another setting's change is no change";
  }
}

// Gone before the portal answers: nothing is called, and a later change reaches nobody.
TEST_F(AppearancePortalIt, ASettingDroppedBeforeTheAnswerHearsNothing) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");
  testing::FakeSettingsPortal portal(1);
  ASSERT_TRUE(portal.owned());
  bool called = false;
  {
    auto setting = make_appearance_portal();
    setting->follow([&](ColorScheme) { called = true; });
  }
  auto witness = make_appearance_portal();
  ASSERT_TRUE(testing::pump_until([&] { return witness->current() == ColorScheme::prefer_dark; }, 60s))
      << "a second setting's answer, waited for 60 s";
  portal.set(2);
  ASSERT_TRUE(testing::pump_until([&] { return witness->current() == ColorScheme::prefer_light; }, 60s))
      << "the change, waited for 60 s";
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace parlix::platform

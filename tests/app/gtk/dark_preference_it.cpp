// GTK's dark preference as the desktop's colour scheme sets it, on the X display: dark and light
// where the desktop says so, the value found before (a theme's or the user's own choice) where
// it keeps no preference, and that value back once the shell lets go.
#include "app/gtk/dark_preference.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/fake/fake_color_scheme.h"
#include "support/temp_home.h"

namespace parlix::app::gtk {
namespace {

using platform::ColorScheme;

bool prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

void set_found(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

TEST(DarkPreferenceIt, FollowsTheDesktopAndKeepsWhatWasThereWithoutAPreference) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr), "an X display");
  struct Case {
    const char* name;
    bool found;
    ColorScheme at_start;
    std::vector<ColorScheme> changes;
    std::vector<bool> expected;  // after the start, then after each change
  };
  const Case cases[] = {
      {"dark desktop",
       false,
       ColorScheme::prefer_dark,
       {ColorScheme::prefer_light, ColorScheme::no_preference},
       {true, false, false}},
      {"no preference keeps a dark choice",
       true,
       ColorScheme::no_preference,
       {ColorScheme::prefer_light, ColorScheme::no_preference, ColorScheme::prefer_dark},
       {true, false, true, true}},
      {"light desktop over a dark choice",
       true,
       ColorScheme::prefer_light,
       {ColorScheme::no_preference},
       {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_found(c.found);
    auto scheme = std::make_shared<platform::fake::FakeColorScheme>();
    scheme->set(c.at_start);
    std::vector<bool> seen;
    {
      DarkPreference dark(scheme);
      seen.push_back(prefers_dark());
      for (const ColorScheme change : c.changes) {
        scheme->set(change);
        seen.push_back(prefers_dark());
      }
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(prefers_dark(), c.found) << "put back as found";
    scheme->set(c.found ? ColorScheme::prefer_light : ColorScheme::prefer_dark);
    EXPECT_EQ(prefers_dark(), c.found) << "a change after the end reaches nothing";
  }
}

}  // namespace
}  // namespace parlix::app::gtk

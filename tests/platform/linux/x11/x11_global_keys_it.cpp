// The X11 global keys against Xvfb driven with xdotool: what the watch reports, the grabs it
// takes and gives back.
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/linux/x11/x11_global_keys.h"
#include "support/gtk_main_thread.h"
#include "support/key_recorder.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

TEST(X11GlobalKeys, ReportsKeysAndModifierChanges) {
  PARLIX_REQUIRE_SERVICE(testing::display_available(), "X display");
  testing::KeyRecorder rec;
  auto keys = make_x11_global_keys();
  auto watch = keys->start({}, rec.handler());
  ASSERT_TRUE(watch) << watch.error();
  // The watch is selected on the server once start() returns: the keys pressed from now on reach it.
  ASSERT_EQ(std::system("xdotool keydown ctrl keydown F5 keyup F5 keyup ctrl"), 0);
  EXPECT_TRUE(rec.came("down 96 k"));
  EXPECT_TRUE(rec.came("up 96 k"));
  ASSERT_EQ(std::system("xdotool keydown super keydown alt keyup alt keyup super"), 0);
  EXPECT_TRUE(rec.came("mods co"));
  EXPECT_TRUE(rec.came("mods c"));
  EXPECT_TRUE(rec.came("mods "));
  watch->reset();
  // Grabbing and ungrabbing on drop: a second watch can grab the same chord.
  testing::KeyRecorder grabbed;
  auto grabbing = keys->start({KeyChord{96, {.ctrl = true}}}, grabbed.handler());
  ASSERT_TRUE(grabbing) << grabbing.error();
  ASSERT_EQ(std::system("xdotool keydown ctrl keydown F5 keyup F5 keyup ctrl"), 0);
  EXPECT_TRUE(grabbed.came("down 96 k"));
  EXPECT_TRUE(grabbed.came("up 96 k"));
  EXPECT_TRUE(grabbed.came("mods "));
  grabbing->reset();
  EXPECT_TRUE(keys->start({KeyChord{96, {.ctrl = true}}}, testing::KeyRecorder().handler()));
}

TEST(X11GlobalKeys, KeyCodesRoundTrip) {
  for (std::uint16_t key : {0, 9, 11, 15, 29, 36, 48, 49, 53, 96, 111, 122}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key_for_keysym(keysym_for_key(key)), key);
  }
  EXPECT_EQ(keysym_for_key(200), 0u);
}

}  // namespace
}  // namespace parlix::platform

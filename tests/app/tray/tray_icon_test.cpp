#include "app/tray/tray_icon.h"

#include <gtest/gtest.h>

#include <vector>

namespace parlix::tray {
namespace {

bool painted(const IconImage& image, int x, int y) { return image[(kIconSize * y + x) * 4 + 3] == 0xFF; }

// The rows of the bar whose middle column is x: first and last painted row.
std::pair<int, int> bar_rows(const IconImage& image, int x) {
  int first = -1, last = -1;
  for (int y = 0; y < kIconSize; ++y)
    if (painted(image, x, y)) {
      if (first < 0) first = y;
      last = y;
    }
  return {first, last};
}

TEST(TrayIcon, IdleBarsIgnoreThePhase) {
  const IconImage idle = render_brand_icon(0.0f, 0.0f);
  const std::pair<int, int> rows[] = {{17, 27}, {12, 32}, {6, 37}, {13, 31}};
  const int middles[] = {6, 14, 22, 30};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(bar_rows(idle, middles[k]), rows[k]);
    // Top and bottom rows hold one pixel, in the middle column.
    EXPECT_FALSE(painted(idle, middles[k] - 1, rows[k].first));
    EXPECT_FALSE(painted(idle, middles[k] + 1, rows[k].second));
    EXPECT_TRUE(painted(idle, middles[k] - 2, rows[k].first + 2));
  }
  EXPECT_EQ(render_brand_icon(0.0f, 2.5f), idle);
  EXPECT_EQ(render_brand_icon(-3.0f, 1.0f), idle);
  const IconImage pixel_colour = idle;
  const std::uint8_t* p = pixel_colour.data() + (kIconSize * 5 + 36) * 4;
  EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{0xE0, 0x7A, 0x3A, 0xFF}));
}

TEST(TrayIcon, FullLevelWavePeaksAtFullHeightAndGapsStayEmpty) {
  // Bar 0 peaks where sin(phase) = 1.
  const IconImage peak = render_brand_icon(5.0f, 1.5707964f);
  EXPECT_EQ(bar_rows(peak, 6), (std::pair{4, 39}));
  EXPECT_EQ(render_brand_icon(1.0f, 1.5707964f), peak);
  for (const float phase : {0.0f, 1.0f, 2.0f, 4.0f}) {
    const IconImage image = render_brand_icon(1.0f, phase);
    for (int x : {0, 1, 2, 3, 9, 10, 11, 17, 18, 19, 25, 26, 27, 33, 41, 42, 43})
      for (int y = 0; y < kIconSize; ++y) {
        SCOPED_TRACE(::testing::Message() << phase << " " << x << "," << y);
        ASSERT_FALSE(painted(image, x, y));
      }
  }
}

TEST(TrayIcon, AnimatorSmoothsRisingFastFallingSlowAndRestsWhenIdle) {
  IconAnimator animator;
  EXPECT_TRUE(animator.frame(Mode::recording, 1.0f, 0.1f));
  EXPECT_FLOAT_EQ(animator.smoothed(), 0.65f);
  animator.frame(Mode::listening, 0.0f, 0.2f);
  EXPECT_FLOAT_EQ(animator.smoothed(), 0.65f - 0.65f * 0.18f);
  EXPECT_EQ(animator.frame(Mode::transcribing, 1.0f, 0.3f), render_brand_icon(0.0f, 0.0f));
  EXPECT_FALSE(animator.frame(Mode::idle, 1.0f, 0.4f));
  EXPECT_FLOAT_EQ(animator.smoothed(), 0.0f);
}

// The animation draws only an icon that changed, and rests (no next frame due) whenever the icon
// stands still: idle, transcribing, or recording once the level has settled at nothing.
TEST(TrayIcon, AnimatorDrawsOnlyChangesAndRestsWhenTheIconStandsStill) {
  struct Step {
    Mode mode;
    float level;
    bool draws;
    bool moving;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"idle", {{Mode::idle, 0.0f, false, false}, {Mode::idle, 1.0f, false, false}}},
      // The tray already shows the idle icon, which is the transcribing one.
      {"transcribing after idle", {{Mode::idle, 0.0f, false, false}, {Mode::transcribing, 0.5f, false, false}}},
      {"recording in silence", {{Mode::recording, 0.0f, false, false}, {Mode::recording, 0.0f, false, false}}},
      {"recording with sound",
       {{Mode::recording, 0.8f, true, true}, {Mode::recording, 0.8f, true, true}, {Mode::listening, 0.3f, true, true}}},
      {"transcribing after recording",
       {{Mode::recording, 1.0f, true, true},
        {Mode::transcribing, 0.0f, true, false},
        {Mode::transcribing, 0.0f, false, false}}},
      {"idle again",
       {{Mode::recording, 1.0f, true, true},
        {Mode::idle, 0.0f, false, false},
        {Mode::transcribing, 0.0f, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IconAnimator animator;
    float seconds = 0.0f;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      seconds += 0.12f;
      const auto step = animator.step(c.steps[i].mode, c.steps[i].level, seconds);
      EXPECT_EQ(step.draw.has_value(), c.steps[i].draws);
      EXPECT_EQ(step.moving, c.steps[i].moving);
    }
  }
  {
    SCOPED_TRACE("the sound stops");
    IconAnimator animator;
    float seconds = 0.0f;
    EXPECT_TRUE(animator.step(Mode::recording, 1.0f, seconds += 0.12f).draw);
    // The bars sink for a while, then the icon rests and is not drawn again.
    int frames = 0;
    IconStep step;
    do {
      step = animator.step(Mode::recording, 0.0f, seconds += 0.12f);
      frames += step.draw ? 1 : 0;
    } while (step.moving && frames < 1000);
    EXPECT_GT(frames, 1);
    EXPECT_LT(frames, 1000) << "never came to rest";
    EXPECT_FALSE(animator.step(Mode::recording, 0.0f, seconds += 0.12f).draw);
  }
}

}  // namespace
}  // namespace parlix::tray

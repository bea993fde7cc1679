#include "app/tray/tray_icon.h"

#include <gtest/gtest.h>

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
        SCOPED_TRACE(testing::Message() << phase << " " << x << "," << y);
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

}  // namespace
}  // namespace parlix::tray

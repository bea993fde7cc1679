/*
 * Draws the icon into a pixel array and decides when a new one is needed. The image depends on
 * level and phase alone, which lets step compare whole images to find out whether anything
 * changed. frame smooths the level and turns elapsed time into a phase; step adds the comparison
 * with the last image. An IconAnimator has no lock, so one instance serves one thread.
 */
#include "app/tray/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace parlix::tray {

namespace {

// left is the first pixel column, rest the share of 36 rows at level 0, offset the bar's place in
// the wave in radians.
struct Bar {
  int left;
  float rest;
  float offset;
};
constexpr std::array<Bar, 4> kBars{{{4, 0.297f, 0.0f}, {12, 0.578f, 0.8f}, {20, 0.875f, 1.6f}, {28, 0.531f, 2.4f}}};
constexpr int kBarWidth = 5;
constexpr int kCentreRow = 22;

void paint(IconImage& image, int x, int y) {
  if (x < 0 || y < 0 || x >= kIconSize || y >= kIconSize) return;
  std::uint8_t* pixel = image.data() + (kIconSize * y + x) * 4;
  pixel[0] = 0xE0;
  pixel[1] = 0x7A;
  pixel[2] = 0x3A;
  pixel[3] = 0xFF;
}

void paint_rect(IconImage& image, int x0, int x1, int y0, int y1) {
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) paint(image, x, y);
}

}  // namespace

IconImage render_brand_icon(float level, float phase) {
  IconImage image{};
  const float l = std::clamp(level, 0.0f, 1.0f);
  // The weight of the moving height against the resting one. At level 0 it is 0, so the first bar
  // gets round(36 * 0.297) = 11 rows, 17 to 27.
  const float m = 0.75f * l;
  for (const Bar& bar : kBars) {
    const float w = std::sin(phase + bar.offset) * 0.5f + 0.5f;
    const float v = l * (0.4f * w + 0.5f) + 0.35f;
    const float f = std::clamp((1.0f - m) * bar.rest + m * v, 0.25f, 1.0f);
    const int h = std::max(6, static_cast<int>(std::round(36.0f * f)));
    const int top = kCentreRow - h / 2;
    for (int j = 0; j < h; ++j) {
      // Rounds the ends: the outermost rows are 1 pixel wide, the next 3, the others 5.
      const int inset = (j == 0 || j == h - 1) ? 2 : (j == 1 || j == h - 2) ? 1 : 0;
      paint_rect(image, bar.left + inset, bar.left + kBarWidth - 1 - inset, top + j, top + j);
    }
  }
  paint_rect(image, 34, 40, 4, 6);
  paint_rect(image, 36, 38, 7, 36);
  paint_rect(image, 34, 40, 37, 39);
  return image;
}

std::optional<IconImage> IconAnimator::frame(Mode mode, float level, float seconds) {
  // Rises fast and falls slowly: from 0 towards 1 the first frame gives 0.65, and from there
  // towards 0 the next gives 0.533.
  const float rate = smoothed_ < level ? 0.65f : 0.18f;
  const float next = smoothed_ + (level - smoothed_) * rate;
  switch (mode) {
    case Mode::recording: smoothed_ = next; return render_brand_icon(next, 6.5f * seconds);
    case Mode::listening: smoothed_ = next; return render_brand_icon(next, 8.0f * seconds);
    case Mode::transcribing: smoothed_ = next; return render_brand_icon(0.0f, 0.0f);
    case Mode::idle: break;
  }
  smoothed_ = 0.0f;
  return std::nullopt;
}

namespace {

const IconImage& idle_icon() {
  static const IconImage image = render_brand_icon(0.0f, 0.0f);
  return image;
}

}  // namespace

IconStep IconAnimator::step(Mode mode, float level, float seconds) {
  auto image = frame(mode, level, seconds);
  // Idle: the reset put up the idle icon, which is what the tray shows from now on.
  if (!image) {
    shown_ = idle_icon();
    return {};
  }
  const bool changed = shown_ != *image;
  // A level that is still settling moves the bars; once it has sunk to nothing, the wave is flat
  // and the phase moves nothing.
  const bool moving = (mode == Mode::recording || mode == Mode::listening) && (level > 0.0f || *image != idle_icon());
  if (!changed) return {std::nullopt, moving};
  shown_ = *image;
  return {image, moving};
}

}  // namespace parlix::tray

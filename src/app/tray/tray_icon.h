#pragma once
// The tray icon drawn by the program: four rounded level bars beside an I-beam, 44x44 RGBA,
// and the smoothing of the microphone level that animates it. Free of GTK; thread-safe.
#include <array>
#include <cstdint>
#include <optional>

#include "app/tray/tray_state.h"

namespace parlix::tray {

inline constexpr int kIconSize = 44;
using IconImage = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // rows top to bottom

// level: clamped to [0, 1]; phase in radians moves the wave. At level 0 the phase has no effect:
// that image is the idle icon.
IconImage render_brand_icon(float level, float phase);

// The animation's own state between frames: the smoothed level.
class IconAnimator {
 public:
  // One frame, `seconds` after the animation started: the image to show, or none when the tray
  // is idle (the icon set at the reset stays).
  std::optional<IconImage> frame(Mode mode, float level, float seconds);
  float smoothed() const { return smoothed_; }

 private:
  float smoothed_ = 0.0f;
};

}  // namespace parlix::tray

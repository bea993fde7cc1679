#pragma once
// The tray icon drawn by the program: four rounded level bars beside an I-beam, 44x44 RGBA,
// and the smoothing of the microphone level that animates it. Free of GTK; thread-safe.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "app/tray/tray_state.h"

namespace parlix::tray {

inline constexpr int kIconSize = 44;
using IconImage = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // rows top to bottom

// level: clamped to [0, 1]; phase in radians moves the wave. At level 0 the phase has no effect:
// that image is the idle icon.
IconImage render_brand_icon(float level, float phase);

// How often a moving icon is drawn anew.
inline constexpr std::chrono::milliseconds kFrameInterval{120};

// One step of the animation: the image to draw, when it differs from the one the tray shows,
// and whether the icon is moving (the next step is due after kFrameInterval) or rests until
// the tray's mode or level changes.
struct IconStep {
  std::optional<IconImage> draw;
  bool moving = false;
};

// The animation's own state between frames: the smoothed level and the image the tray shows.
class IconAnimator {
 public:
  // One frame, `seconds` after the animation started: the image to show, or none when the tray
  // is idle (the icon set at the reset stays).
  std::optional<IconImage> frame(Mode mode, float level, float seconds);
  // frame(), drawing only what changes: while idle, transcribing or recording in silence the
  // icon stands still and nothing is drawn after the first change.
  IconStep step(Mode mode, float level, float seconds);
  float smoothed() const { return smoothed_; }

 private:
  float smoothed_ = 0.0f;
  IconImage shown_ = render_brand_icon(0.0f, 0.0f);  // the tray starts with the idle icon
};

}  // namespace parlix::tray

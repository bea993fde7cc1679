#pragma once
// ColorSchemeSetting whose preference the test sets; a change calls the listener at once.
#include "platform/color_scheme.h"

namespace parlix::platform::fake {

class FakeColorScheme final : public ColorSchemeSetting {
 public:
  ColorScheme current() const override { return current_; }
  void follow(std::function<void(ColorScheme)> listener) override { listener_ = std::move(listener); }

  void set(ColorScheme scheme) {
    if (scheme == current_) return;
    current_ = scheme;
    if (listener_) listener_(scheme);
  }

 private:
  ColorScheme current_ = ColorScheme::no_preference;
  std::function<void(ColorScheme)> listener_;
};

}  // namespace parlix::platform::fake

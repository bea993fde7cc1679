#pragma once
// The desktop's light or dark preference, as the desktop keeps it for every application.
//
// Contract:
// - Made, used and destroyed on the thread that runs GLib's default main context (the GTK main
//   thread); the listener is called there, from the loop, never from inside follow().
// - current() is the last preference the desktop gave: no_preference until it has answered,
//   and for good where the desktop keeps none.
// - follow() sets the one listener, called once for each change of the preference after it is
//   set (the value current() holds then is not repeated). Nothing is called once the object is
//   gone.
#include <functional>

namespace parlix::platform {

// The freedesktop values: 0, 1 and 2 on the wire.
enum class ColorScheme { no_preference = 0, prefer_dark = 1, prefer_light = 2 };

class ColorSchemeSetting {
 public:
  virtual ~ColorSchemeSetting() = default;
  virtual ColorScheme current() const = 0;
  virtual void follow(std::function<void(ColorScheme)> listener) = 0;
};

}  // namespace parlix::platform

#pragma once
// Opens the sound or keyboard settings of whichever desktop's settings application is
// installed (GNOME, KDE, Xfce, MATE, Cinnamon, or the PulseAudio volume control).
#include <memory>

#include "platform/desktop_settings.h"

namespace parlix::platform {

std::shared_ptr<DesktopSettings> make_desktop_settings_launcher();

}  // namespace parlix::platform

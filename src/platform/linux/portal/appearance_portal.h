#pragma once
// The colour-scheme preference from the desktop's settings portal
// (org.freedesktop.portal.Settings, `org.freedesktop.appearance` `color-scheme`), followed
// through its SettingChanged signal. Where no portal answers for it, GNOME's own key
// (`org.gnome.desktop.interface` `color-scheme` in GSettings) is read and followed instead, when
// its schema is installed; otherwise the preference stays "none".
#include <memory>

#include "platform/color_scheme.h"

namespace parlix::platform {

// Starts asking at once; the answer arrives through the default main context's loop.
std::shared_ptr<ColorSchemeSetting> make_appearance_portal();

}  // namespace parlix::platform

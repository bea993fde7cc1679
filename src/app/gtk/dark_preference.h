#pragma once
// Makes GTK, and with it the web view's `prefers-color-scheme`, follow the desktop's light or
// dark preference. GTK 3 reads no colour scheme of its own; the web view takes its scheme from
// GTK's `gtk-application-prefer-dark-theme` (or a theme named dark), so that setting is kept at
// the desktop's preference, and at what it was before where the desktop has none. Main thread
// only, after GTK is up.
#include <gtk/gtk.h>

#include <memory>

#include "platform/color_scheme.h"

namespace parlix::app::gtk {

class DarkPreference {
 public:
  explicit DarkPreference(std::shared_ptr<platform::ColorSchemeSetting> setting);
  // Puts GTK's setting back as it was found.
  ~DarkPreference();
  DarkPreference(const DarkPreference&) = delete;
  DarkPreference& operator=(const DarkPreference&) = delete;

 private:
  void apply(platform::ColorScheme scheme);

  std::shared_ptr<platform::ColorSchemeSetting> setting_;
  GtkSettings* gtk_ = nullptr;
  gboolean found_ = FALSE;  // the value before us: a theme's or the user's own choice
};

}  // namespace parlix::app::gtk

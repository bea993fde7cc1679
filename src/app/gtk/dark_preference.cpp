/*
 * Saves GTK's dark-theme setting, keeps it in step with the desktop's colour scheme, and restores
 * it on destruction.
 */
#include "app/gtk/dark_preference.h"

namespace parlix::app::gtk {

namespace {
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";
}

DarkPreference::DarkPreference(std::shared_ptr<platform::ColorSchemeSetting> setting)
    : setting_(std::move(setting)), gtk_(gtk_settings_get_default()) {
  // A null gtk_ marks the object as inactive, so the destructor touches nothing.
  if (!gtk_ || !setting_) {
    gtk_ = nullptr;
    return;
  }
  g_object_ref(gtk_);
  g_object_get(gtk_, kPreferDark, &found_, nullptr);
  apply(setting_->current());
  setting_->follow([this](platform::ColorScheme scheme) { apply(scheme); });
}

DarkPreference::~DarkPreference() {
  if (!gtk_) return;
  // Following ends first: the callback holds this, and a late change would overwrite the restored
  // value.
  setting_->follow(nullptr);
  g_object_set(gtk_, kPreferDark, found_, nullptr);
  g_object_unref(gtk_);
}

void DarkPreference::apply(platform::ColorScheme scheme) {
  using platform::ColorScheme;
  const gboolean dark = scheme == ColorScheme::prefer_dark    ? TRUE
                        : scheme == ColorScheme::prefer_light ? FALSE
                                                              : found_;
  g_object_set(gtk_, kPreferDark, dark, nullptr);
}

}  // namespace parlix::app::gtk

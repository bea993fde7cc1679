#include "app/gtk/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "app/gtk/gobject_ptr.h"
#include "base/log.h"
#include "base/temp_dir.h"

namespace parlix::app::gtk {

namespace {

constexpr const char* kIconName = "audio-input-microphone";

bool tray_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

class TrayIndicator final : public tray::TrayItem {
 public:
  explicit TrayIndicator(TrayMenuHandler on_choice) : on_choice_(std::move(on_choice)) {
    indicator_.reset(app_indicator_new("parlix", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    set_menu({});
  }

  void set_menu(const std::vector<tray::MenuEntry>& entries) override {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
      GtkWidget* widget = entry.kind == tray::MenuEntry::Kind::separator
                              ? gtk_separator_menu_item_new()
                              : gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(widget, entry.enabled);
      if (entry.kind == tray::MenuEntry::Kind::item) {
        g_object_set_data_full(G_OBJECT(widget), "parlix-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu));  // the indicator keeps the menu
  }

  void set_title(std::string_view title) override {
    const std::string text(title);
    app_indicator_set_label(indicator_.get(), text.c_str(), "MMMM");
  }

  // The StatusNotifier item's title is what hosts show on hover.
  void set_tooltip(std::string_view tooltip) override {
    const std::string text(tooltip);
    app_indicator_set_title(indicator_.get(), text.c_str());
  }

  // Hosts take icons by file; two names in turn make them load each new frame.
  void set_icon(const tray::IconImage& image) override {
    auto folder = process_temp_dir();
    if (!folder) return;
    const std::string path = ((*folder)->path() / (next_frame_ ? "tray-1.png" : "tray-0.png")).string();
    next_frame_ = !next_frame_;
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(image.data(), GDK_COLORSPACE_RGB, TRUE, 8, tray::kIconSize,
                                                          tray::kIconSize, tray::kIconSize * 4, nullptr, nullptr));
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) {
      g_clear_error(&error);
      return;
    }
    app_indicator_set_icon_full(indicator_.get(), path.c_str(), "Parlix");
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "parlix-id"));
    if (id) static_cast<TrayIndicator*>(self)->on_choice_(id);
  }

  TrayMenuHandler on_choice_;
  bool next_frame_ = false;
  GObjectPtr<AppIndicator> indicator_;
};

}  // namespace

std::shared_ptr<tray::TrayItem> create_tray_indicator(TrayMenuHandler on_choice) {
  if (!tray_host_present()) {
    log::line("tray", "no tray host on this desktop; running without the tray icon");
    return nullptr;
  }
  return std::make_shared<TrayIndicator>(std::move(on_choice));
}

}  // namespace parlix::app::gtk

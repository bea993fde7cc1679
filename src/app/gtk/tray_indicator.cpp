/*
 * Keeps the wanted state of the tray item apart from the indicator that shows it. WatchingTrayItem
 * stores what each setter is given and passes it on when an Indicator exists; the bus watch
 * creates the Indicator and drops it, and show() replays the stored values on a new one. A menu
 * choice travels the other way, from the GTK item's signal to the handler held by
 * WatchingTrayItem, so an Indicator points into its owner and must not outlive it.
 */
#include "app/gtk/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <optional>
#include <string>
#include <vector>

#include "app/gtk/gobject_ptr.h"
#include "base/log.h"
#include "base/temp_dir.h"

namespace parlix::app::gtk {

namespace {

// Icon theme name, shown until the first set_icon supplies a drawn image.
constexpr const char* kIconName = "audio-input-microphone";

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// One indicator registered with the watcher of the moment.
class Indicator {
 public:
  // The handler is borrowed: its address goes into the signal of each menu item, so it has to stay
  // in place as long as the indicator and its menus.
  explicit Indicator(TrayMenuHandler* on_choice) : on_choice_(on_choice) {
    indicator_.reset(app_indicator_new("parlix", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    // A new indicator is passive, which hosts may hide, until it is made active.
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }

  // Builds a whole new menu on each call and swaps it in; items are not updated in place.
  void set_menu(const std::vector<tray::MenuEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
      GtkWidget* widget = entry.kind == tray::MenuEntry::Kind::separator
                              ? gtk_separator_menu_item_new()
                              : gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(widget, entry.enabled);
      if (entry.kind == tray::MenuEntry::Kind::item) {
        // The widget owns a copy of the id and frees it when it ends, because `entries` need not
        // outlive this call. on_activate reads it back under the same key.
        g_object_set_data_full(G_OBJECT(widget), "parlix-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), on_choice_);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu));  // the indicator keeps the menu
  }

  // The last argument is a width guide: the host can reserve room for a text that wide, so the
  // panel need not shift as the label changes.
  void set_title(const std::string& title) { app_indicator_set_label(indicator_.get(), title.c_str(), "MMMM"); }

  // The StatusNotifier item's title is what hosts show on hover.
  void set_tooltip(const std::string& tooltip) { app_indicator_set_title(indicator_.get(), tooltip.c_str()); }

  // Hosts take icons by file; two names in turn make them load each new frame.
  void set_icon(const tray::IconImage& image) {
    auto folder = process_temp_dir();
    if (!folder) return;
    // Successive calls write tray-0.png, tray-1.png, then tray-0.png again.
    const std::string path = ((*folder)->path() / (next_frame_ ? "tray-1.png" : "tray-0.png")).string();
    next_frame_ = !next_frame_;
    // The pixbuf borrows the image's bytes without copying or freeing them, so `image` must last
    // until the save below is done. Four bytes per pixel, RGBA, make a row kIconSize * 4 bytes
    // long.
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
  static void on_activate(GtkMenuItem* item, gpointer handler) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "parlix-id"));
    if (id) (*static_cast<TrayMenuHandler*>(handler))(id);
  }

  TrayMenuHandler* on_choice_;
  bool next_frame_ = false;
  GObjectPtr<AppIndicator> indicator_;
};

// The tray item as the controller sees it: it keeps what was last set and shows it on an
// indicator made whenever a tray host's watcher is on the session bus, at start or later (the
// panel often starts after an autostarted Parlix), and made anew when the panel restarts.
class WatchingTrayItem final : public tray::TrayItem {
 public:
  explicit WatchingTrayItem(TrayMenuHandler on_choice) : on_choice_(std::move(on_choice)) {
    // The callbacks get a bare `this`. They come from the main loop, thus after construction, and
    // the destructor ends the watch before the members go.
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished,
                              this, nullptr);
  }
  ~WatchingTrayItem() override {
    if (watch_) g_bus_unwatch_name(watch_);
  }

  void set_menu(const std::vector<tray::MenuEntry>& entries) override {
    menu_ = entries;
    if (indicator_) indicator_->set_menu(menu_);
  }
  void set_title(std::string_view title) override {
    title_ = title;
    if (indicator_) indicator_->set_title(title_);
  }
  void set_tooltip(std::string_view tooltip) override {
    tooltip_ = tooltip;
    if (indicator_) indicator_->set_tooltip(tooltip_);
  }
  void set_icon(const tray::IconImage& image) override {
    icon_ = image;
    if (indicator_) indicator_->set_icon(*icon_);
  }

 private:
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<WatchingTrayItem*>(self)->show();
  }
  // Also called soon after the watch begins when nobody owns the name, so indicator_ tells the two
  // cases apart: with one, the host has just left; without one, none was there. The second message
  // is logged once at most, as told_absent_ stays true from the first call on.
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<WatchingTrayItem*>(self_ptr);
    if (self->indicator_) log::line("tray", "the tray host went away; the icon comes back with it");
    if (!self->indicator_ && !self->told_absent_)
      log::line("tray", "no tray host on this desktop; running without the tray icon until one starts");
    self->told_absent_ = true;
    self->indicator_.reset();
  }

  void show() {
    if (told_absent_) log::line("tray", "a tray host appeared; showing the tray icon");
    // Replaces an indicator left from before. It starts blank, so everything stored is set again;
    // an empty title or tooltip and a missing icon are skipped, leaving the indicator's defaults.
    indicator_.emplace(&on_choice_);
    indicator_->set_menu(menu_);
    if (!title_.empty()) indicator_->set_title(title_);
    if (!tooltip_.empty()) indicator_->set_tooltip(tooltip_);
    if (icon_) indicator_->set_icon(*icon_);
  }

  TrayMenuHandler on_choice_;
  std::vector<tray::MenuEntry> menu_;
  std::string title_;
  std::string tooltip_;
  std::optional<tray::IconImage> icon_;
  // Declared after on_choice_, so it is destroyed first, while the handler its menu items point to
  // still exists.
  std::optional<Indicator> indicator_;
  bool told_absent_ = false;
  guint watch_ = 0;
};

}  // namespace

std::shared_ptr<tray::TrayItem> create_tray_indicator(TrayMenuHandler on_choice) {
  return std::make_shared<WatchingTrayItem>(std::move(on_choice));
}

}  // namespace parlix::app::gtk

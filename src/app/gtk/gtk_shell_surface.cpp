#include "app/gtk/gtk_shell_surface.h"

#include "app/gtk/gobject_ptr.h"
#include "app/gtk/tray_indicator.h"

namespace parlix::app::gtk {

std::shared_ptr<tray::TrayItem> GtkShellSurface::create_tray_item(std::function<void(std::string_view id)> on_choice) {
  return create_tray_indicator(std::move(on_choice));
}

void GtkShellSurface::set_window_icon(std::span<const unsigned char> png) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  // The loader is closed in any case; a broken image only leaves the theme's icon.
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return;
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!image) return;
  // Every window made from now on gets it; `main` comes at the first activation.
  gtk_window_set_default_icon(image);
  if (MainWindow* window = shell_.window()) gtk_window_set_icon(window->gtk_window(), image);
}

void GtkShellSurface::show_main() { g_application_activate(G_APPLICATION(shell_.application())); }

void GtkShellSurface::quit() { shell_.quit_for_real(); }

bool GtkShellSurface::main_window_focused() const { return shell_.main_window_focused(); }
bool GtkShellSurface::main_window_seen() const { return shell_.main_window_seen(); }

}  // namespace parlix::app::gtk

#include "app/gtk/file_drop.h"

#include "base/log.h"

namespace parlix::app::gtk {
namespace {

struct FileDrop {
  std::function<void(std::vector<std::string>)> on_files;
  bool dropping = false;  // the data asked for at the drop has not come yet
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  }
  return false;
}

// Runs before the web view's own handler, which would hand the drop to the page.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  if (!offers_uri_list(context)) return FALSE;
  static_cast<FileDrop*>(data)->dropping = true;
  g_signal_stop_emission_by_name(widget, "drag-drop");
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

// The web view also asks for a drag's data while it moves over the page; only the answer to
// the drop is ours.
void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto& drop = *static_cast<FileDrop*>(data);
  if (!drop.dropping || gtk_selection_data_get_target(selection) != uri_list()) return;
  drop.dropping = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gchar** uris = gtk_selection_data_get_uris(selection);
  auto paths = local_paths(uris);
  g_strfreev(uris);
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) {
    log::line("DROP", "dropped items name no local file; ignored");
    return;
  }
  drop.on_files(std::move(paths));
}

}  // namespace

std::vector<std::string> local_paths(const char* const* uris) {
  std::vector<std::string> paths;
  for (; uris && *uris; ++uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*uris, &host, nullptr);
    // A file on another machine is no local file.
    const bool local = path && (!host || g_strcmp0(host, "localhost") == 0);
    if (local) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

void take_file_drops(WebKitWebView* view, std::function<void(std::vector<std::string>)> on_files) {
  auto* drop = new FileDrop{std::move(on_files)};
  g_object_set_data_full(G_OBJECT(view), "parlix-file-drop", drop,
                         [](gpointer p) { delete static_cast<FileDrop*>(p); });
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), drop);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), drop);
}

}  // namespace parlix::app::gtk

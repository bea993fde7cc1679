// A window with one text view for the paste rigs: `parlix_paste_probe NAME FILE` shows a GTK 3
// window whose program name (the Wayland app id, the X11 WM_CLASS) is NAME, and writes the
// view's whole text to FILE (through a rename, so a reader never sees half of it) at every
// change. Which display it uses is GDK_BACKEND's choice.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_file;

void write_text(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  const std::string partial = g_file + ".part";
  if (FILE* f = std::fopen(partial.c_str(), "w")) {
    std::fputs(text, f);
    std::fclose(f);
    std::rename(partial.c_str(), g_file.c_str());
  }
  g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: parlix_paste_probe NAME FILE\n");
    return 2;
  }
  g_set_prgname(argv[1]);
  g_file = argv[2];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(write_text), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  // Tells the rig the window is up.
  std::printf("shown\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}

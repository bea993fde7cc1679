#include "support/gtk_main_thread.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace parlix::testing {

bool display_available() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

bool GtkMainThread::start() {
  std::promise<bool> ready;
  auto started = ready.get_future();
  thread_ = std::thread([&ready] {
    if (!gtk_init_check(nullptr, nullptr)) {
      ready.set_value(false);
      return;
    }
    // Ready once the loop turns: from then on it owns the default context. Before, a post from
    // another thread would run right there, on the posting thread (a quit would be lost).
    g_idle_add(
        [](gpointer promise) {
          static_cast<std::promise<bool>*>(promise)->set_value(true);
          return G_SOURCE_REMOVE;
        },
        &ready);
    gtk_main();
  });
  running_ = started.get();
  if (!running_) thread_.join();
  return running_;
}

void GtkMainThread::stop() {
  if (!thread_.joinable()) return;
  if (running_) platform::post_to_default_main_context()([] { gtk_main_quit(); });
  thread_.join();
  running_ = false;
}

}  // namespace parlix::testing

#pragma once
// The file chooser on GTK: the desktop's own chooser (GtkFileChooserNative: the file-chooser
// portal's where GTK uses the portals, GTK's dialog elsewhere), modal to the application's
// window on screen, built, shown and dropped on the GTK main thread; the caller's thread waits
// for its answer.
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/file_chooser.h"

namespace parlix::platform {

// Runs a task on the GTK main thread, in order with the shell's other main-thread work.
using PostToMain = std::function<void(std::function<void()>)>;

// Posts through GLib's default main context, which the GTK main loop iterates.
PostToMain post_to_default_main_context();

// A dialog open (or asked for) when `shutdown` is stopped answers "cancelled" at once: the loop
// that would run it has ended.
std::shared_ptr<FileChooser> make_gtk_file_chooser(PostToMain post, std::stop_token shutdown = {});

}  // namespace parlix::platform

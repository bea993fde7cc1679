#pragma once
// A GTK main loop on a thread of its own, for tests against GTK on the X display. GTK is set up
// on that thread, and its loop iterates GLib's default main context, where
// platform::post_to_default_main_context() posts.
#include <future>
#include <memory>
#include <thread>

#include "platform/linux/desktop/gtk_file_chooser.h"

namespace parlix::testing {

// True when DISPLAY names a display.
bool display_available();

class GtkMainThread {
 public:
  GtkMainThread() = default;
  GtkMainThread(const GtkMainThread&) = delete;
  GtkMainThread& operator=(const GtkMainThread&) = delete;
  ~GtkMainThread() { stop(); }

  // Starts GTK and its loop and answers once the loop runs; false (and no loop) when GTK cannot
  // open the display.
  bool start();
  // Ends the loop and waits for the thread; nothing when none runs.
  void stop();

  // Runs `f` on the GTK thread and waits for its result.
  template <class F>
  auto run(F f) const -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    platform::post_to_default_main_context()([task] { (*task)(); });
    return result.get();
  }

 private:
  std::thread thread_;
  bool running_ = false;
};

}  // namespace parlix::testing

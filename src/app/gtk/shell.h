#pragma once
// The application shell on GTK: the single-instance guard (GtkApplication id com.parlix.app)
// with the desktop shortcuts' actions on it, the run loop, the window `main` and the rules for
// ending the process. An exit request is
// refused, with `main` hidden, until the quit flag is raised; SIGTERM, SIGINT, SIGHUP and the
// end of the desktop session raise it and quit for real. Main thread only, except
// main_thread(), whose post() any thread may call.
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/event_emitter.h"
#include "app/commands/command_dispatcher.h"
#include "app/gtk/glib_main_queue.h"
#include "app/gtk/main_window.h"
#include "recording/hotkey_gestures.h"

namespace parlix::app::gtk {

enum class Instance { primary, secondary };

struct ShellOptions {
  std::string app_id = "com.parlix.app";
  WindowOptions window;
  // Runs once on the main thread when GTK is up, before the first activation.
  std::function<void()> on_started;
  // A desktop shortcut handed over on the single-instance name (command_line::kShortcutOptions
  // names the actions); main thread.
  std::function<void(hotkeys::ShortcutAction)> on_shortcut;
};

class Shell {
 public:
  Shell(ShellOptions options, const CommandDispatcher& dispatcher, EventEmitter& emitter);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Registers with the session bus. A primary runs on_started within it; a secondary has built
  // nothing and should hand over with run() at once.
  Instance register_instance();

  // The window `main` is built from these by build_window() or at the first activation.
  void set_window_options(WindowOptions window) { options_.window = std::move(window); }
  // Builds `main`, hidden, and starts loading its page, unless it exists; the first activation
  // shows it. Its page's commands are taken from the loop only.
  void build_window();

  // Runs the loop until the application quits; returns the exit status. In a secondary
  // instance this asks the primary to show and focus `main` and returns 0.
  int run();

  // Asks the loop to end: refused (and `main` hidden) unless the quit flag is raised.
  // Returns whether the exit goes ahead.
  bool request_exit();
  // Raises the quit flag and ends the loop.
  void quit_for_real();
  bool quitting() const { return quit_for_real_.load(); }

  // Gives up the single-instance name (after run()), so that a process started in this one's
  // place becomes the primary instead of handing over to it.
  void release_instance();

  // Runs on the main thread when the loop has ended, before the window goes, in the order added.
  void add_shutdown_hook(std::function<void()> hook);

  MainThread& main_thread() { return queue_; }
  // Whether `main` is visible and focused; safe from any thread.
  bool main_window_focused() const {
    const MainWindow* w = window_ptr_.load();
    return w && w->focused();
  }
  // Whether `main` can be seen (mapped, not minimised); safe from any thread.
  bool main_window_seen() const {
    const MainWindow* w = window_ptr_.load();
    return w && w->page_seen();
  }
  // Null until build_window() or the first activation of the primary.
  MainWindow* window() { return window_.get(); }
  GtkApplication* application() const { return app_; }

 private:
  void add_shortcut_actions();
  static void on_shortcut_action(GSimpleAction* action, GVariant*, gpointer self);
  static void on_startup(GApplication*, gpointer self);
  static void on_activate(GApplication*, gpointer self);
  static void on_shutdown(GApplication*, gpointer self);
  static void on_query_end(GtkApplication*, gpointer self);
  static gboolean on_signal(gpointer self);

  ShellOptions options_;
  const CommandDispatcher& dispatcher_;
  EventEmitter& emitter_;
  GlibMainQueue queue_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::atomic<const MainWindow*> window_ptr_ = nullptr;
  std::vector<guint> signal_sources_;
  std::vector<std::function<void()>> shutdown_hooks_;
  std::atomic<bool> quit_for_real_ = false;
  bool registered_ = false;
};

}  // namespace parlix::app::gtk

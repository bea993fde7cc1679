// A child program for the shutdown tests: the GTK shell's run loop with the real file chooser,
// in the order the application ends (the loop ends, the shutdown hook stops the shutdown token,
// then the command tasks are waited for). It prints "DIALOG OPEN" once the chooser's dialog is
// on screen and "ANSWER <cancelled|chosen|error>" when the chooser's caller got its answer.
//
// Argument "open-first": a command opens the chooser at start (the test then sends SIGTERM).
// Argument "quit-first": a command asks for the chooser only once the loop has ended, as a page
// message that arrives during a quit would.
// Argument "with-window": the chooser is asked for once the window `main` is on screen (the
// test answers it through a portal, or sends SIGTERM).
// Argument "x-question": once the window is on screen, each line "ASK" on standard input asks
// the permission probe whether keys can be read (it opens a connection to the X server of its
// own) on a command task, which prints "PROBE <route>" and then "MAIN LOOP ANSWERS" from the
// main loop.
#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "app/bridge/event_emitter.h"
#include "app/commands/command_dispatcher.h"
#include "app/gtk/shell.h"
#include "base/task_pool.h"
#include "platform/linux/desktop/gtk_file_chooser.h"
#include "platform/linux/desktop_permission_probe.h"

namespace {

using namespace parlix;

constexpr const char* kPrompt = "Kies een opslagmap";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void ask(TaskPool& pool, platform::FileChooser& chooser) {
  pool.spawn([&chooser] {
    const auto answer = chooser.choose_folder({.prompt = kPrompt, .start = {}});
    say(!answer ? "ANSWER error" : *answer ? "ANSWER chosen" : "ANSWER cancelled");
  });
}

gboolean announce_dialog(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  bool open = false;
  for (GList* w = windows; w; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    open = open || (title && std::string(title) == kPrompt && gtk_widget_get_mapped(GTK_WIDGET(w->data)));
  }
  g_list_free(windows);
  if (!open) return G_SOURCE_CONTINUE;
  say("DIALOG OPEN");
  return G_SOURCE_REMOVE;
}

struct AskWithWindow {
  app::gtk::Shell* shell;
  TaskPool* pool;
  platform::FileChooser* chooser;
};

gboolean ask_once_shown(gpointer data) {
  auto* ask_with = static_cast<AskWithWindow*>(data);
  app::gtk::MainWindow* window = ask_with->shell->window();
  if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window()))) return G_SOURCE_CONTINUE;
  say("WINDOW SHOWN");
  ask(*ask_with->pool, *ask_with->chooser);
  return G_SOURCE_REMOVE;
}

gboolean say_main_loop_answers(gpointer) {
  say("MAIN LOOP ANSWERS");
  return G_SOURCE_REMOVE;
}

gboolean listen_once_shown(gpointer data) {
  auto* ask_with = static_cast<AskWithWindow*>(data);
  app::gtk::MainWindow* window = ask_with->shell->window();
  if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window()))) return G_SOURCE_CONTINUE;
  // The page's own process is on the display too, once its page has loaded.
  WebKitWebView* view = window->web_view();
  if (webkit_web_view_is_loading(view) || webkit_web_view_get_estimated_load_progress(view) < 1.0)
    return G_SOURCE_CONTINUE;
  say("WINDOW SHOWN");
  // The pool outlives the loop; the reader ends with the standard input or the process.
  std::thread([pool = ask_with->pool] {
    auto probe = platform::make_desktop_permission_probe(nullptr);
    for (std::string line; std::getline(std::cin, line);) {
      if (line != "ASK") continue;
      pool->spawn([probe] {
        say(probe->key_reading() == platform::KeyRoute::x11 ? "PROBE x11" : "PROBE none");
        g_idle_add(say_main_loop_answers, nullptr);
      });
    }
  }).detach();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "open-first";
  std::stop_source shutdown;
  auto pool = std::make_unique<TaskPool>();
  app::CommandDispatcher dispatcher(*pool);
  app::EventEmitter emitter;
  std::shared_ptr<platform::FileChooser> chooser;
  app::gtk::ShellOptions options;
  options.app_id = "com.parlix.shutdowntest";
  options.window.start_uri = "about:blank";
  options.on_started = [&] {
    chooser = platform::make_gtk_file_chooser(platform::post_to_default_main_context(), shutdown.get_token());
    if (mode == "open-first") {
      ask(*pool, *chooser);
      g_timeout_add(20, announce_dialog, nullptr);
    }
    say("STARTED");
  };
  AskWithWindow ask_with{nullptr, pool.get(), nullptr};
  if (mode == "with-window") {
    options.on_started = [&, started = options.on_started] {
      started();
      ask_with.chooser = chooser.get();
      g_timeout_add(20, ask_once_shown, &ask_with);
    };
  }
  if (mode == "x-question") {
    options.on_started = [&, started = options.on_started] {
      started();
      g_timeout_add(20, listen_once_shown, &ask_with);
    };
  }
  app::gtk::Shell shell(options, dispatcher, emitter);
  ask_with.shell = &shell;
  if (shell.register_instance() == app::gtk::Instance::secondary) return 2;
  shell.add_shutdown_hook([&] {
    shutdown.request_stop();
    if (mode == "quit-first") ask(*pool, *chooser);
  });
  const int status = shell.run();
  // As the application does: the command tasks are waited for once the loop has ended.
  shutdown.request_stop();
  pool.reset();
  say("EXITING");
  return status;
}

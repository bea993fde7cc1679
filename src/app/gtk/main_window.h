#pragma once
// The window `main`: a GTK window holding the web view of the page, the page's command bridge
// (a script message handler with reply, carrying the messages of page_channel.h) and the sink that delivers events to
// the page. Main thread only, except focused(), which any thread may ask. Closing only hides it; it lives until the
// shell ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/bridge/event_emitter.h"
#include "app/bridge/shell_operations.h"
#include "app/commands/command_dispatcher.h"
#include "app/gtk/gobject_ptr.h"
#include "app/main_thread.h"

namespace parlix::app::gtk {

struct WindowOptions {
  std::string title = "Parlix";
  int width = 880;
  int height = 620;
  int min_width = 500;
  int min_height = 400;
  // The page's origin ("parlix://localhost"): the view navigates only on it and the bridge
  // answers only pages from it.
  std::string origin = "parlix://localhost";
  std::string start_uri = "parlix://localhost/";
  // Registers the URI schemes that serve the page, on the context the view will use.
  std::function<void(WebKitWebContext*)> prepare_context;
  // The shell operations the page may call; none when unset.
  std::shared_ptr<const shell::Operations> operations;
};

class WebViewEvents;

class MainWindow {
 public:
  MainWindow(GtkApplication* app, WindowOptions options, const CommandDispatcher& dispatcher, EventEmitter& emitter,
             MainThread& main_thread);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void show_and_focus();
  void hide();
  bool visible() const;
  // Mapped and not minimised: whether the page can be seen, as its events follow it. Safe from
  // any thread.
  bool page_seen() const;
  // Visible and holding the keyboard focus; safe from any thread.
  bool focused() const { return focused_.load(); }

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_focus_change(GObject*, GParamSpec*, gpointer self);
  static gboolean on_map_change(GtkWidget*, GdkEvent* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  bool on_origin(std::string_view uri) const;
  void update_focus();
  // Tells the page's events whether the page can be seen now.
  void follow_sight();

  WindowOptions options_;
  const CommandDispatcher& dispatcher_;
  EventEmitter& emitter_;
  MainThread& main_thread_;
  std::thread::id main_thread_id_ = std::this_thread::get_id();
  GObjectPtr<WebKitWebContext> context_;
  GtkWindow* window_ = nullptr;  // our own reference; destroyed with us
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_;
  std::shared_ptr<WebViewEvents> events_;
  std::atomic<bool> focused_ = false;
  bool mapped_ = false;                                                 // main thread only
  bool minimised_ = false;                                              // main thread only
  std::shared_ptr<bool> first_answer_ = std::make_shared<bool>(false);  // main thread only
};

}  // namespace parlix::app::gtk

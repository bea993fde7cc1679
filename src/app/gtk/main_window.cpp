#include "app/gtk/main_window.h"

#include "app/bridge/page_channel.h"
#include "app/bridge/shown_page_events.h"
#include "app/gtk/bridge_script.h"
#include "app/gtk/file_drop.h"
#include "base/heap.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"

namespace parlix::app::gtk {

// Delivers events to the page. Lives as long as the emitter holds it, and holds its own
// reference to the view, so a delivery posted just before the window goes finds a live view.
class WebViewEvents final : public PageSink {
 public:
  WebViewEvents(WebKitWebView* view, MainThread& main_thread) : view_(ref_object(view)), main_thread_(main_thread) {}

  bool listens(std::string_view event) const override { return listened.contains(event); }

  void deliver(std::string_view event, std::shared_ptr<const std::string> payload) override {
    if (!shown_only.pass(event, payload)) return;
    main_thread_.post([self = shared_from_this_(), name = std::string(event), payload = std::move(payload)] {
      self->hand_over(name, *payload);
    });
  }

  // On the main thread: the events kept while the page was hidden, before any posted after.
  void shown() {
    for (const auto& held : shown_only.shown()) hand_over(held.name, *held.payload_json);
  }

  void set_self(const std::shared_ptr<WebViewEvents>& self) { self_ = self; }

  ListenedEvents listened;
  ShownPageEvents shown_only;

 private:
  std::shared_ptr<WebViewEvents> shared_from_this_() const { return self_.lock(); }

  void hand_over(const std::string& name, const std::string& payload) const {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(view_.get(), kDeliverEvent.data(), kDeliverEvent.size(),
                                                   g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }

  GObjectPtr<WebKitWebView> view_;
  MainThread& main_thread_;
  std::weak_ptr<WebViewEvents> self_;
};

namespace {

// Memory the web engine's processes aim to stay under (MB): they give caches back from a third
// of it on (the engine's default limit is the machine's memory). No kill threshold: the page is
// never ended for its size.
constexpr guint kPageMemoryLimitMb = 300;

// From this length on, the memory a reply was made in is given back once it is sent.
constexpr std::size_t kLongReply = 1024 * 1024;

// One pending answer to the page: the reply object and the context its value is made in.
struct PendingReply {
  GObjectPtr<JSCContext> context;
  WebKitScriptMessageReply* reply;

  // Set on the window's first reply only: that reply logs that the page is up and answered.
  std::shared_ptr<bool> first_answer;

  PendingReply(JSCContext* ctx, WebKitScriptMessageReply* r)
      : context(ref_object(ctx)), reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The reply's length in bytes.
  std::size_t answer(const CommandResult& result) const {
    if (first_answer && !*first_answer) {
      *first_answer = true;
      log::line("WINDOW", "the page's first command is answered");
    }
    if (result) {
      const std::string text = reply_text(*result);
      GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
      return text.size();
    }
    webkit_script_message_reply_return_error_message(reply, text::from_utf8_lossy(result.error()).c_str());
    return 0;
  }
};

// The page is one small local document of text and lists: the web engine keeps no browsing
// caches for it and starts giving memory back long before the machine runs short. A context
// made like the default one keeps the default one's data folders (the page's local storage).
GObjectPtr<WebKitWebContext> page_context() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kPageMemoryLimitMb);
  // The network process takes these when it starts, with the first view.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  GObjectPtr<WebKitWebContext> context(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

std::string take_string(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  gchar* raw = jsc_value_to_string(value);
  std::string out = raw ? raw : "";
  g_free(raw);
  return out;
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, WindowOptions options, const CommandDispatcher& dispatcher,
                       EventEmitter& emitter, MainThread& main_thread)
    : options_(std::move(options)), dispatcher_(dispatcher), emitter_(emitter), main_thread_(main_thread) {
  if (!options_.operations) options_.operations = std::make_shared<const shell::Operations>();
  context_ = page_context();
  WebKitWebContext* context = context_.get();
  if (options_.prepare_context) options_.prepare_context(context);

  content_.reset(webkit_user_content_manager_new());
  WebKitUserScript* script = webkit_user_script_new(bridge_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
  g_signal_connect(content_.get(), ("script-message-with-reply-received::" + std::string(kBridgeHandler)).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kBridgeHandler.data(),
                                                                         nullptr);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_.get(), nullptr));
  // Text and lists draw as fast without GPU compositing, and the web process then holds no GL
  // state (about 80 MB less under a software GL).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_widget_set_size_request(GTK_WIDGET(view_), options_.min_width, options_.min_height);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // The import takes one file: the first of a drop.
  take_file_drops(view_, [&emitter = emitter_](std::vector<std::string> paths) {
    if (paths.size() > 1) log::line("DROP", "{} files dropped; importing the first", paths.size());
    emitter.emit("file-dropped", json::Json(paths.front()));
  });

  window_ = GTK_WINDOW(g_object_ref(gtk_application_window_new(app)));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_focus_change), this);
  g_signal_connect(window_, "notify::visible", G_CALLBACK(on_focus_change), this);
  // Mapped and not minimised: whether anyone can see the page (the tray hides the window, a
  // window manager may unmap or minimise it).
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map_change), this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(on_map_change), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

  events_ = std::make_shared<WebViewEvents>(view_, main_thread_);
  events_->set_self(events_);
  emitter_.add_sink(events_);

  webkit_web_view_load_uri(view_, options_.start_uri.c_str());
}

MainWindow::~MainWindow() {
  emitter_.remove_sink(events_.get());
  events_->set_self(nullptr);
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void MainWindow::show_and_focus() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  update_focus();
}

void MainWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  update_focus();
}

bool MainWindow::page_seen() const { return events_->shown_only.is_shown(); }

bool MainWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void MainWindow::update_focus() { focused_.store(visible() && gtk_window_is_active(window_)); }

bool MainWindow::on_origin(std::string_view uri) const {
  const std::string_view origin = options_.origin;
  return uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/');
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<MainWindow*>(self)->hide();
  return TRUE;  // never destroyed by a close
}

void MainWindow::on_focus_change(GObject*, GParamSpec*, gpointer self) {
  static_cast<MainWindow*>(self)->update_focus();
}

gboolean MainWindow::on_map_change(GtkWidget*, GdkEvent* event, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  self->mapped_ = event->type == GDK_MAP;
  self->follow_sight();
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  self->minimised_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->follow_sight();
  return FALSE;
}

void MainWindow::follow_sight() {
  const bool seen = mapped_ && !minimised_;
  if (seen == events_->shown_only.is_shown()) return;
  if (seen)
    events_->shown();
  else
    events_->shown_only.hidden();
}

gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // The reply holds the context its value is made in, and often holds it last: it must end on
  // this thread, also when a worker's answer lets go of it after the answer was sent here.
  const std::shared_ptr<PendingReply> pending = share_ending_on_main(
      self->main_thread_, self->main_thread_id_, std::make_unique<PendingReply>(jsc_value_get_context(value), reply));
  const char* page = webkit_web_view_get_uri(self->view_);
  if (!page || !self->on_origin(page)) {
    log::line("IPC", "refusing a bridge message from {}", page ? text::debug_quoted(page) : "no page");
    pending->answer(std::unexpected(std::string("bridge refused for this page")));
    return TRUE;
  }
  pending->first_answer = self->first_answer_;
  MainThread& main_thread = self->main_thread_;
  const std::thread::id main_id = self->main_thread_id_;
  handle_page_message(take_string(value), {self->dispatcher_, self->events_->listened, *self->options_.operations},
                      [pending, &main_thread, main_id](CommandResult result) {
                        // A calling-thread command answers here before the next call is taken.
                        if (std::this_thread::get_id() == main_id) {
                          pending->answer(result);
                          return;
                        }
                        main_thread.post([pending, result = std::move(result)]() mutable {
                          const std::size_t sent = pending->answer(result);
                          // A long reply's tree was made of many small blocks, which malloc keeps
                          // once they are freed.
                          result = CommandResult(json::Json());
                          if (sent >= kLongReply) heap::release_free_memory();
                        });
                      });
  return TRUE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && self->on_origin(uri)) return FALSE;
  log::line("WINDOW", "refused navigation to {}", uri ? text::debug_quoted(uri) : "nothing");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document starts with no listeners of its own.
  if (event != WEBKIT_LOAD_STARTED) return;
  static_cast<MainWindow*>(self)->events_->listened.clear();
}

}  // namespace parlix::app::gtk

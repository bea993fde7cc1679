/*
 * Receives hotkeys from the desktop's GlobalShortcuts portal. Chords become named triggers and go
 * to a PortalWatch, whose thread has its own main context: it connects to the bus, creates a
 * session, subscribes to the key signals, sends the binding and then runs a loop that passes
 * signals to the handler. The caller waits until that opening has succeeded or failed. Connection,
 * session and shortcut states are touched by that thread alone, while the loop pointer and the
 * stop flag are shared under a mutex. The thread closes the session itself before it ends.
 */
#include "platform/linux/portal/global_shortcuts_portal.h"

#include <X11/Xlib.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/app_id.h"
#include "base/log.h"
#include "platform/linux/desktop/desktop_portal.h"
#include "platform/linux/x11/x11_global_keys.h"

namespace parlix::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kShortcuts[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";
// Limits one D-Bus call. The Response signal that follows an accepted call has its own limit,
// kSessionWait.
constexpr int kShortcutCallTimeoutMs = 5000;
// Creating a session asks nobody; binding may show a dialog, so its answer is not waited for.
constexpr auto kSessionWait = 10s;

constexpr char kModifierOnly[] =
    "a hotkey of modifiers alone (such as Super+Alt) cannot be bound through the desktop's shortcut portal: "
    "give it a key, for example Super+Alt+Space";

// One hotkey as the portal and the handler know it: the id comes back in the signals, the trigger
// is the wish sent when binding, and the chord is what the handler is told. active is true between
// Activated and Deactivated.
struct Shortcut {
  std::string id;
  std::string trigger;
  KeyChord chord;
  bool active = false;
};

// The portal's reply to one request: its response code (0 done, 1 cancelled by the user,
// 2 ended otherwise) and its results.
struct ShortcutAnswer {
  guint32 response = 2;
  GVariant* results = nullptr;  // owned
};

// Frees the error, so the caller's pointer is stale afterwards. The D-Bus error name is stripped
// from the text, and a null error gives "unknown error".
std::string gerror_text(GError* error) {
  if (error) g_dbus_error_strip_remote_error(error);
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

constexpr std::string_view kShortcutPortalLabel = "the desktop's shortcut portal";

// One running set of hotkeys. The handler is called on the watch's own thread, and the destructor
// joins that thread, so the watch must not be destroyed from inside the handler.
class PortalWatch final : public KeyWatch {
 public:
  PortalWatch(std::vector<Shortcut> shortcuts, KeyHandler handler)
      : shortcuts_(std::move(shortcuts)), handler_(std::move(handler)) {}

  ~PortalWatch() override {
    {
      std::lock_guard lock(loop_mutex_);
      stopping_ = true;
      if (loop_) g_main_loop_quit(loop_);
    }
    // Waits until run() has closed the session; a watch that was never started has no thread to
    // join.
    if (thread_.joinable()) thread_.join();
  }

  std::string_view source() const override { return kShortcutPortalLabel; }

  // Blocks until open() on the new thread has given its result. After a failure the thread cleans
  // up and ends by itself, and the destructor joins it.
  std::expected<void, std::string> start() {
    std::promise<std::expected<void, std::string>> ready;
    auto opened = ready.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable { run(std::move(ready)); });
    return opened.get();
  }

 private:
  void run(std::promise<std::expected<void, std::string>> ready) {
    context_ = g_main_context_new();
    // GDBus delivers a signal to the context that was the thread's default when the subscription
    // was made, so this must come before open() for the callbacks to run on this thread.
    g_main_context_push_thread_default(context_);
    auto opened = open();
    const bool ok = opened.has_value();
    // Releases start() before the loop runs; the result has been moved from by then, which is why
    // ok was read first.
    ready.set_value(std::move(opened));
    if (ok) {
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      bool run_loop;
      {
        std::lock_guard lock(loop_mutex_);
        loop_ = loop;
        run_loop = !stopping_;
      }
      if (run_loop) g_main_loop_run(loop);
      {
        std::lock_guard lock(loop_mutex_);
        // Cleared under the lock before the loop is released, so the destructor cannot reach a
        // freed loop.
        loop_ = nullptr;
      }
      g_main_loop_unref(loop);
    }
    // Runs after a failed open() too, and copes with a missing connection or session.
    close();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::expected<void, std::string> open() {
    // A connection of its own: the application id is registered on it before any portal call
    // (whatever else the process asked the portals first), and closing it ends the session.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return std::unexpected("no session bus: " + gerror_text(error));
    // The message-bus flag makes GDBus say hello to the bus and receive a unique name, which
    // send_request_with() needs to build request paths.
    bus_ = g_dbus_connection_new_for_address_sync(address,
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) return std::unexpected("no session bus: " + gerror_text(error));
    // Portals before 1.19 have no registry; they take the id from the process's cgroup.
    GVariant* registered =
        g_dbus_connection_call_sync(bus_, kDesktopPortal, kDesktopPortalPath, "org.freedesktop.host.portal.Registry",
                                    "Register", g_variant_new("(sa{sv})", kAppId, nullptr), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kShortcutCallTimeoutMs, nullptr, nullptr);
    // A failed registration is passed over: its error is not collected and opening goes on.
    if (registered) g_variant_unref(registered);
    // Reading the version is the test that the interface exists; the number itself is not used.
    GVariant* version =
        g_dbus_connection_call_sync(bus_, kDesktopPortal, kDesktopPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, kShortcutCallTimeoutMs, nullptr, &error);
    if (!version) return std::unexpected("the desktop offers no shortcut portal: " + gerror_text(error));
    g_variant_unref(version);

    // Each session a token of its own: a new watch may start before the old session is closed.
    static std::atomic<unsigned> sessions{0};
    // The counter is shared by all watches in the process, giving parlix_keys_1, parlix_keys_2 and
    // so on.
    const std::string token = fmt::format("parlix_keys_{}", ++sessions);
    auto created = request(
        "CreateSession",
        [&token](GVariantBuilder* options) {
          g_variant_builder_add(options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
        },
        nullptr);
    if (!created) return std::unexpected("the shortcut portal made no session: " + created.error());
    // The handle is accepted as a string or as an object path, since the same getter reads both.
    // With anything else session_ stays empty and opening fails below.
    GVariant* handle = g_variant_lookup_value(created->results, "session_handle", nullptr);
    if (handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                   g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)))
      session_ = g_variant_get_string(handle, nullptr);
    if (handle) g_variant_unref(handle);
    // session_ holds its own copy of the handle, so the results can go.
    g_variant_unref(created->results);
    if (session_.empty()) return std::unexpected(std::string("the shortcut portal made no session: no session handle"));

    // Subscribed before binding, so a key pressed right after the binding is not missed. The
    // callback gets a plain pointer to this watch; close() ends the subscriptions while the watch
    // still exists.
    for (const char* member : {"Activated", "Deactivated"})
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kDesktopPortal, kShortcuts, member,
                                                                  kDesktopPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  &PortalWatch::on_signal, this, nullptr));
    bind();
    return {};
  }

  // Binding may wait for the user; its answer is only logged.
  void bind() {
    // Returns once the portal has accepted the call. The answer is handled later, when the loop in
    // run() is turning.
    const auto sent = send_request(
        "BindShortcuts",
        [this] {
          GVariantBuilder list;
          g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
          for (const auto& s : shortcuts_) {
            GVariantBuilder info;
            g_variant_builder_init(&info, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&info, "{sv}", "description",
                                  g_variant_new_string(("Parlix hotkey " + s.trigger).c_str()));
            g_variant_builder_add(&info, "{sv}", "preferred_trigger", g_variant_new_string(s.trigger.c_str()));
            // The a{sv} in the format takes the builder itself and ends it, so info needs no end
            // call of its own.
            g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &info);
          }
          return g_variant_builder_end(&list);
        },
        [](ShortcutAnswer answer, void*) {
          if (answer.response == 0)
            log::line("HOTKEYS", "\u2713 Shortcut portal bound the hotkeys");
          else
            log::line("HOTKEYS",
                      "\u26a0\ufe0f Shortcut portal did not bind the hotkeys (response {}): they are inactive",
                      answer.response);
          // Whoever receives an answer owns its results.
          if (answer.results) g_variant_unref(answer.results);
        });
    if (sent)
      subscriptions_.push_back(*sent);
    else
      log::line("HOTKEYS", "\u26a0\ufe0f Shortcut portal refused the hotkeys: {}", sent.error());
  }

  // The order matters: subscriptions end first, then the session's Close is sent without waiting
  // for a reply, and the flush gets it onto the bus before the connection closes.
  void close() {
    // No connection means open() failed before it had one, so nothing is left to undo.
    if (!bus_) return;
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    subscriptions_.clear();
    if (!session_.empty())
      g_dbus_connection_call(bus_, kDesktopPortal, session_.c_str(), kSession, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, kShortcutCallTimeoutMs, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_clear_object(&bus_);
  }

  // Calls a portal method whose reply comes as the Response signal of a request object, and
  // waits for it on this thread's context. `add_options` adds to the call's options; `shortcuts`
  // (BindShortcuts only) makes the list that goes between the session and the parent window.
  std::expected<ShortcutAnswer, std::string> request(const char* method,
                                                     const std::function<void(GVariantBuilder*)>& add_options,
                                                     const std::function<GVariant*()>& shortcuts) {
    std::optional<ShortcutAnswer> answer;
    // The slot points to `answer` in this stack frame. The subscription therefore has to end
    // before this method returns, or a late Response would write into a frame that is gone.
    auto sent = send_request_with(
        method, add_options, shortcuts,
        [](ShortcutAnswer a, void* slot) { *static_cast<std::optional<ShortcutAnswer>*>(slot) = a; }, &answer);
    if (!sent) return std::unexpected(sent.error());
    bool timed_out = false;
    // The loop below blocks in each iteration until something happens, so this timer is what wakes
    // it when no answer comes: 10 s, given as 10000 ms.
    GSource* timer = g_timeout_source_new(std::chrono::duration_cast<std::chrono::milliseconds>(kSessionWait).count());
    g_source_set_callback(
        timer,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          // Fires once. Destroying the source again below does no harm.
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context_);
    while (!answer && !timed_out) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(bus_, *sent);
    if (!answer) return std::unexpected(fmt::format("no answer within {} s", kSessionWait.count()));
    // The results of a refused request are freed here; those of a granted one pass to the caller.
    if (answer->response != 0) {
      if (answer->results) g_variant_unref(answer->results);
      return std::unexpected(fmt::format("response {}", answer->response));
    }
    return *answer;
  }

  // As request(), without waiting: `done` gets the answer on this thread later.
  std::expected<guint, std::string> send_request(const char* method, const std::function<GVariant*()>& shortcuts,
                                                 void (*done)(ShortcutAnswer, void*)) {
    return send_request_with(method, nullptr, shortcuts, done, nullptr);
  }

  // What on_response() needs for one request. Each is held by a unique_ptr, so its address stays
  // the same while pending_ grows, and it is kept until the watch is destroyed because the
  // subscription points to it.
  struct Pending {
    void (*done)(ShortcutAnswer, void*);
    void* slot;
    bool answered = false;
  };

  // Subscribes to the request's Response before calling, so a quick answer is not missed; the
  // request's path is the one the portal documents for the token. Returns the subscription.
  std::expected<guint, std::string> send_request_with(const char* method,
                                                      const std::function<void(GVariantBuilder*)>& add_options,
                                                      const std::function<GVariant*()>& shortcuts,
                                                      void (*done)(ShortcutAnswer, void*), void* slot) {
    const std::string token = fmt::format("parlix_{}", ++requests_);
    std::string sender = g_dbus_connection_get_unique_name(bus_);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
      if (c == '.') c = '_';
    // With the unique name ":1.42" and the first token, the path ends in /request/1_42/parlix_1:
    // the colon is dropped and dots become underscores.
    const std::string path = fmt::format("{}/request/{}/{}", kDesktopPortalPath, sender, token);
    pending_.push_back(std::make_unique<Pending>(Pending{done, slot}));
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, kDesktopPortal, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &PortalWatch::on_response, pending_.back().get(), nullptr);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (add_options) add_options(&options);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
    // The list function also decides the shape of the arguments: without it the call takes the
    // options alone, with it the session, the list and the parent window come first. The options
    // are last in both cases.
    if (shortcuts) {
      g_variant_builder_add_value(&args, g_variant_new_object_path(session_.c_str()));
      g_variant_builder_add_value(&args, shortcuts());
      g_variant_builder_add_value(&args, g_variant_new_string(""));  // no parent window
    }
    g_variant_builder_add_value(&args, g_variant_builder_end(&options));
    GError* error = nullptr;
    // Signals that arrive during this call are queued on the thread's context. `done` therefore
    // runs later, when request() or the main loop turns that context, and not inside this method.
    GVariant* reply = g_dbus_connection_call_sync(bus_, kDesktopPortal, kDesktopPortalPath, kShortcuts, method,
                                                  g_variant_builder_end(&args), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kShortcutCallTimeoutMs, nullptr, &error);
    if (!reply) {
      // A call that failed gets no Response, so its subscription is dropped at once and the caller
      // has nothing to end.
      g_dbus_connection_signal_unsubscribe(bus_, subscription);
      return std::unexpected(gerror_text(error));
    }
    // The request path in the reply is not read, because the path built from the token is already
    // subscribed.
    g_variant_unref(reply);
    return subscription;
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    // A second Response for the same request is ignored, so `done` runs at most once. The type is
    // checked because g_variant_get() needs a value that fits its format.
    if (pending->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    pending->answered = true;
    ShortcutAnswer answer;
    // The @ keeps the dictionary as one variant with a reference of its own, which passes to
    // `done`.
    g_variant_get(parameters, "(u@a{sv})", &answer.response, &answer.results);
    pending->done(answer, pending->slot);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    // The & borrows both strings from parameters, so they hold only during this callback. The
    // timestamp and the options are skipped.
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    static_cast<PortalWatch*>(data)->shortcut(session, id, std::string_view(member) == "Activated");
  }

  // Turns one portal signal into a handler call. Activated, Activated, Deactivated for one id
  // gives a press, a press marked as repeat, and a release.
  void shortcut(std::string_view session, std::string_view id, bool down) {
    // The subscription does not filter by session, so signals of another session are dropped here.
    if (session != session_) return;
    for (auto& s : shortcuts_) {
      if (s.id != id) continue;
      // A release without a press before it is not reported.
      if (!down && !s.active) return;
      const bool repeat = down && s.active;
      s.active = down;
      // The handler gets the chord that was asked for, whatever trigger the desktop has tied to
      // this id.
      if (handler_.on_key) handler_.on_key(s.chord.key, s.chord.modifiers, down, repeat);
      return;
    }
  }

  std::vector<Shortcut> shortcuts_;
  const KeyHandler handler_;
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::string session_;
  // Ended by close(). The subscriptions of request() are not in here, since it ends its own.
  std::vector<guint> subscriptions_;
  std::vector<std::unique_ptr<Pending>> pending_;
  unsigned requests_ = 0;
  std::mutex loop_mutex_;
  GMainLoop* loop_ = nullptr;
  // Set by the destructor and read by run() just before the loop, so a stop asked for earlier
  // skips the loop.
  bool stopping_ = false;
  std::thread thread_;
};

// Holds no state: each start() makes a watch with its own thread, connection and session.
class GlobalShortcutsPortal final : public GlobalKeys {
 public:
  std::string backend() const override { return std::string(kShortcutPortalLabel); }
  std::expected<std::unique_ptr<KeyWatch>, std::string> start(std::vector<KeyChord> grabs,
                                                              KeyHandler handler) override {
    std::vector<Shortcut> shortcuts;
    for (const auto& chord : grabs) {
      const std::string trigger = shortcut_trigger(chord);
      if (trigger.empty()) {
        log::line("HOTKEYS", "Key {} has no name for the shortcut portal: not bound", chord.key);
        continue;
      }
      // The id is built from the trigger, so the same hotkey has the same id at every start.
      shortcuts.push_back({"parlix-" + trigger, trigger, chord});
    }
    // Fails before a thread or a connection is made when no chord gave a trigger.
    if (shortcuts.empty()) return std::unexpected(std::string("no hotkey has a key: ") + kModifierOnly);
    auto watch = std::make_unique<PortalWatch>(std::move(shortcuts), std::move(handler));
    // Leaving here destroys the watch, which joins its thread.
    if (auto started = watch->start(); !started) return std::unexpected(started.error());
    log::line("HOTKEYS", "Hotkeys through the desktop's shortcut portal; {}", kModifierOnly);
    return watch;
  }
};

}  // namespace

// Writes the held modifiers in a fixed order and then the X name of the key: ctrl and option with
// the space key give "CTRL+ALT+space". A key without a keysym or a name gives an empty string,
// which start() takes as not bindable.
std::string shortcut_trigger(const KeyChord& chord) {
  const char* name = XKeysymToString(keysym_for_key(chord.key));
  if (!name || keysym_for_key(chord.key) == 0) return {};
  std::string trigger;
  const auto& m = chord.modifiers;
  for (const auto& [held, word] :
       {std::pair{m.ctrl, "CTRL+"}, {m.option, "ALT+"}, {m.shift, "SHIFT+"}, {m.cmd, "LOGO+"}})
    if (held) trigger += word;
  return trigger + name;
}

std::shared_ptr<GlobalKeys> make_global_shortcuts_portal() { return std::make_shared<GlobalShortcutsPortal>(); }

}  // namespace parlix::platform

/*
 * Sends key chords to the desktop through the RemoteDesktop portal on the session bus. The first
 * press() opens a session with three requests, CreateSession, SelectDevices and Start; later ones
 * reuse its handle until a key is refused, and then open one new session. A request is a method
 * call followed by a Response signal, which request() collects by running a private main context
 * on the calling thread. A token kept in a file can let a later session start without asking the
 * user. One mutex covers all of this, so a press waiting for the dialog blocks other callers.
 */
#include "platform/linux/remote_desktop_keys.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/try.h"
#include "platform/linux/desktop_portal.h"

namespace parlix::platform {
namespace {

// Bounds a single D-Bus method call. The waits below start after that call has returned and bound
// the Response signal, so Start can take up to 10 + 120 seconds.
constexpr int kRemoteDesktopCallTimeoutMs = 10'000;
constexpr auto kRequestWait = std::chrono::seconds(10);
// Starting the session may show the user a dialog to allow it.
constexpr auto kStartWait = std::chrono::seconds(120);
// A bit in the portal's device mask, used both to ask for the keyboard and to test what was
// granted.
constexpr std::uint32_t kKeyboardDevice = 1;
// Until the user revokes it.
constexpr std::uint32_t kPersistUntilRevoked = 2;
// A token is a short printable word; anything else in the file is not one.
constexpr std::size_t kMaxTokenSize = 1024;

struct Unref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, Unref>;

// Takes ownership of the error and frees it, so the caller must not use it afterwards. A null
// error still gives a text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Why a request failed: the user's own no is not asked again at once.
struct PortalFailure {
  // True stops open_session() from trying again without the token, which would put the question to
  // the user twice.
  bool declined = false;
  std::string text;
};

// Checks the token on its way in and out, so what keep_token() writes can be read back. Spaces,
// control characters and non-ASCII bytes fail; the unsigned char keeps bytes from 0x80 up from
// comparing as negative.
bool plausible_token(std::string_view token) {
  return !token.empty() && token.size() <= kMaxTokenSize &&
         std::ranges::all_of(token, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// No file name, an unreadable file and an implausible content all mean the same: no token, so the
// session is opened without one.
std::optional<std::string> read_token(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  auto text = files::read_text(file);
  if (!text) return std::nullopt;
  const std::string_view token = text::trim(*text);
  if (!plausible_token(token)) return std::nullopt;
  return std::string(token);
}

void keep_token(const std::filesystem::path& file, const std::string& token) {
  std::error_code ec;
  // An error here is not looked at, because the write below then fails and is logged. The newline
  // added there is trimmed again by read_token().
  std::filesystem::create_directories(file.parent_path(), ec);
  if (auto written = files::write_atomic(file, token + "\n", "tmp", files::FileAccess::owner_only); !written)
    log::line("PASTE", "The RemoteDesktop permission could not be kept in {}: {}", file.string(),
              written.error().message());
}

void forget_token(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// The portal's answer to one request: its Response signal.
struct RemoteDesktopAnswer {
  bool done = false;
  std::uint32_t code = 2;
  VariantPtr results;
};

// Runs inside g_main_context_iteration() on the thread that waits in request(), so `answer` needs
// no lock.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* answer = static_cast<RemoteDesktopAnswer*>(data);
  GVariant* results = nullptr;
  // The @ format hands out a reference of its own to the dictionary, which `results` takes over;
  // it stays valid after the signal's parameters are gone.
  g_variant_get(parameters, "(u@a{sv})", &answer->code, &results);
  answer->results.reset(results);
  answer->done = true;
}

class RemoteDesktopKeys final : public KeySender {
 public:
  explicit RemoteDesktopKeys(std::filesystem::path token_file) : token_file_(std::move(token_file)) {}
  ~RemoteDesktopKeys() override {
    if (bus_) g_object_unref(bus_);
  }

  // Checks just for the session bus. It opens no portal session, so it cannot bring up the dialog.
  std::expected<void, std::string> ready() override {
    std::lock_guard lock(mutex_);
    return connect();
  }

  std::expected<void, std::string> press(std::span<const KeySym> chord) override {
    std::lock_guard lock(mutex_);
    TRY(connect());
    // The open session is tried first. If a key is refused, whatever the reason, the handle is
    // dropped and the whole chord is sent once more on a new session; a second failure goes to the
    // caller.
    if (!session_.empty()) {
      if (auto sent = send_keys(chord)) return sent;
      // The desktop may have closed the session (the user stopped it): one new one.
      session_.clear();
    }
    TRY(open_session());
    return send_keys(chord);
  }

  std::string_view name() const override { return "the RemoteDesktop portal"; }

 private:
  std::expected<void, std::string> connect() {
    // Keeps the connection once made, so later calls return at once.
    if (bus_) return {};
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return std::unexpected("no session bus for the RemoteDesktop portal: " + take_error(error));
    return {};
  }

  // Presses in the order given and releases in reverse: Ctrl+V goes out as Ctrl down, V down, V
  // up, Ctrl up. The modifier is thus held for as long as the key it applies to.
  std::expected<void, std::string> send_keys(std::span<const KeySym> chord) {
    for (KeySym sym : chord) TRY(notify(sym, 1));
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) TRY(notify(*it, 0));
    return {};
  }

  std::expected<void, std::string> notify(KeySym sym, std::uint32_t state) {
    GError* error = nullptr;
    // The null stands for an empty options dictionary. The keysym is cast because the format's "i"
    // reads a 32-bit signed argument.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kDesktopPortal, kDesktopPortalPath, kRemoteDesktopInterface, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, static_cast<gint32>(sym), state), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kRemoteDesktopCallTimeoutMs, nullptr, &error);
    if (!reply) return std::unexpected("the RemoteDesktop portal took no key: " + take_error(error));
    g_variant_unref(reply);
    return {};
  }

  std::expected<void, std::string> open_session() {
    // GDBus delivers a signal to the context that was the thread's default at the time of
    // subscribing. With a private one, the Responses are dispatched by the loops in request() and
    // need no main loop running elsewhere.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const std::optional<std::string> kept = read_token(token_file_);
    auto opened = open_session_in_context(context, kept);
    // Taken before the retry overwrites `opened`, so the log credits the kept permission just when
    // the first attempt succeeded.
    const bool restored = kept && opened;
    if (!opened && kept && !opened.error().declined) {
      // A token the portal no longer knows: once more without it, so the user is asked.
      log::line("PASTE", "The kept RemoteDesktop permission was refused ({}): asking again", opened.error().text);
      forget_token(token_file_);
      opened = open_session_in_context(context, std::nullopt);
    }
    // Reached on success and failure alike: nothing between push and pop returns early, which
    // would leave the context as the thread's default.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!opened) {
      log::line("PASTE", "The RemoteDesktop portal session could not be opened: {}", opened.error().text);
      return std::unexpected(opened.error().text);
    }
    log::line("PASTE", "Opened a RemoteDesktop portal session for the paste keys{}",
              restored ? " with the kept permission" : "");
    return {};
  }

  // Runs the three requests in the order the portal requires, each needing the one before it. A
  // failure returns before session_ is set, so the next press() starts over.
  std::expected<void, PortalFailure> open_session_in_context(GMainContext* context,
                                                             const std::optional<std::string>& restore) {
    auto created = TRY(request(context, "CreateSession", kRequestWait, [&](const std::string& token) {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      // The builder is used up by g_variant_new, and the floating result is taken over by the
      // D-Bus call, so neither is freed here.
      g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
      return g_variant_new("(a{sv})", &options);
    }));
    const char* handle = nullptr;
    // "&s" lends a pointer into `created` without copying; the lookup also fails if the entry has
    // another type.
    if (!created || !g_variant_lookup(created.get(), "session_handle", "&s", &handle))
      return std::unexpected(PortalFailure{false, "the RemoteDesktop portal made no session"});
    const std::string session = handle;
    TRY(request(context, "SelectDevices", kRequestWait, [&](const std::string& token) {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
      // Without a file there is nowhere to keep a token, so no lasting permission is asked for.
      if (!token_file_.empty())
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (restore) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore->c_str()));
      return g_variant_new("(oa{sv})", session.c_str(), &options);
    }));
    auto started = TRY(request(context, "Start", kStartWait, [&](const std::string& token) {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      return g_variant_new("(osa{sv})", session.c_str(), "", &options);
    }));
    std::uint32_t devices = 0;
    // Tests the keyboard bit alone: a mask of 2 gives 2 & 1 = 0 and fails, 3 gives 1 and passes.
    // An answer without "devices" is accepted. The failure counts as declined, so the user is not
    // asked again at once.
    if (started && g_variant_lookup(started.get(), "devices", "u", &devices) && !(devices & kKeyboardDevice))
      return std::unexpected(PortalFailure{true, "the keyboard was not allowed"});
    // The portal hands a new token at each start; the one used is spent.
    const char* next = nullptr;
    if (!token_file_.empty() && started && g_variant_lookup(started.get(), "restore_token", "&s", &next) &&
        plausible_token(next))
      keep_token(token_file_, next);
    session_ = session;
    return {};
  }

  // Calls the method and waits for its Request's Response; the results on success.
  std::expected<VariantPtr, PortalFailure> request(GMainContext* context, const char* method, std::chrono::seconds wait,
                                                   const std::function<GVariant*(const std::string&)>& parameters) {
    // The counter gives each request its own path, so an answer to an earlier request cannot be
    // taken for this one's.
    const std::string token = "parlix" + std::to_string(++tokens_);
    // Predicts the path on which the portal will answer. The unique name ":1.42" becomes "1_42",
    // since object paths allow no dots, and a first request then ends in "/request/1_42/parlix1".
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
    for (char& c : sender)
      if (c == '.') c = '_';
    std::string path = std::string(kDesktopPortalPath) + "/request/" + sender + "/" + token;
    RemoteDesktopAnswer answer;
    // Subscribed before the call, so a quick answer is not missed.
    guint subscription = g_dbus_connection_signal_subscribe(bus_, kDesktopPortal, "org.freedesktop.portal.Request",
                                                            "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            on_response, &answer, nullptr);
    GError* error = nullptr;
    // The expected type "(o)" makes a reply of another shape fail the call, so the path can be
    // read below without a check.
    GVariant* reply = g_dbus_connection_call_sync(bus_, kDesktopPortal, kDesktopPortalPath, kRemoteDesktopInterface,
                                                  method, parameters(token), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kRemoteDesktopCallTimeoutMs, nullptr, &error);
    if (!reply) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription);
      return std::unexpected(PortalFailure{false, std::string(method) + " failed: " + take_error(error)});
    }
    const char* returned = nullptr;
    g_variant_get(reply, "(&o)", &returned);
    if (returned != path) {
      // An older portal picks the path itself.
      g_dbus_connection_signal_unsubscribe(bus_, subscription);
      path = returned;
      subscription = g_dbus_connection_signal_subscribe(bus_, kDesktopPortal, "org.freedesktop.portal.Request",
                                                        "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        on_response, &answer, nullptr);
    }
    // Not sooner: `returned` points into the reply until it has been compared and copied.
    g_variant_unref(reply);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!answer.done && std::chrono::steady_clock::now() < deadline) {
      // The iteration does not block, so the deadline is checked even when no signal comes; with
      // nothing to dispatch the thread sleeps 10 ms.
      if (!g_main_context_iteration(context, FALSE)) g_usleep(10'000);
    }
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    // Signals already queued for the subscription must not reach `answer` after it is gone.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (!answer.done) return std::unexpected(PortalFailure{false, std::string(method) + ": the portal did not answer"});
    // Code 0 is success, 1 the user's refusal, and any other value an end without one. Just 1 is
    // marked as declined, so the others may be retried without the token.
    if (answer.code == 1) return std::unexpected(PortalFailure{true, std::string(method) + ": the user declined"});
    if (answer.code != 0) return std::unexpected(PortalFailure{false, std::string(method) + ": the portal refused"});
    return std::move(answer.results);
  }

  const std::filesystem::path token_file_;
  // Guards bus_, session_ and tokens_; the private methods expect it to be held by ready() or
  // press().
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  // The handle of the open session; empty when there is none.
  std::string session_;
  unsigned tokens_ = 0;
};

}  // namespace

std::unique_ptr<KeySender> make_remote_desktop_keys(std::filesystem::path restore_token) {
  return std::make_unique<RemoteDesktopKeys>(std::move(restore_token));
}

}  // namespace parlix::platform

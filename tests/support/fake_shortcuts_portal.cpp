/*
 * Takes a client's session and shortcut requests over D-Bus, records them under one mutex and
 * sends signals back to that client. Each call is answered twice: at once with a request handle,
 * then, if an answer is configured, with a Response signal on that handle. CreateSession stores
 * the connection, client and session that activate() later needs; BindShortcuts stores the list
 * and wakes wait_for_binding().
 */
#include "support/fake_shortcuts_portal.h"

#include "support/eventually.h"

namespace parlix::testing {
namespace {

constexpr char kShortcutsPath[] = "/org/freedesktop/portal/desktop";
constexpr char kShortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";

constexpr char kShortcutsXml[] = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// ":1.42" as a path element: "1_42".
std::string path_element(std::string sender) {
  // Object path elements allow only letters, digits and underscores, so the colon goes and the
  // dots are replaced.
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return sender;
}

// A missing key and a value that is not a string both give an empty string. The borrowed text is
// copied on return, so the result outlives the options.
std::string option(GVariant* options, const char* key) {
  const gchar* value = nullptr;
  return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

}  // namespace

FakeShortcutsPortal::FakeShortcutsPortal(Answers answers)
    : answers_(answers),
      service_("org.freedesktop.portal.Desktop", kShortcutsPath, kShortcutsXml,
               GDBusInterfaceVTable{&on_call, &on_property, nullptr, {}}, this) {}

FakeShortcutsPortal::~FakeShortcutsPortal() {
  std::lock_guard lock(mutex_);
  if (bus_) g_object_unref(bus_);
}

GVariant* FakeShortcutsPortal::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* name, GError**, gpointer) {
  return std::string_view(name) == "version" ? g_variant_new_uint32(2) : nullptr;
}

void FakeShortcutsPortal::on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                  gpointer self) {
  static_cast<FakeShortcutsPortal*>(self)->call(bus, sender, method, parameters, invocation);
}

void FakeShortcutsPortal::call(GDBusConnection* bus, const std::string& sender, const std::string& method,
                               GVariant* parameters, GDBusMethodInvocation* invocation) {
  // The options come last in both methods: child 0 of 1 for CreateSession, child 3 of 4 for
  // BindShortcuts. This takes a reference, released once the branches are done.
  GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
  // Sender ":1.42" with token "t1" gives /org/freedesktop/portal/desktop/request/1_42/t1. The
  // client can build the same path from its own bus name and token, and so subscribe before it
  // calls.
  const std::string request =
      std::string(kShortcutsPath) + "/request/" + path_element(sender) + "/" + option(options, "handle_token");
  std::optional<unsigned> answer;
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (method == "CreateSession") {
    const std::string session = std::string(kShortcutsPath) + "/session/" + path_element(sender) + "/" +
                                option(options, "session_handle_token");
    {
      std::lock_guard lock(mutex_);
      // The reference keeps the connection alive after this call, for activate(). The first
      // connection is kept, while client and session follow the latest CreateSession.
      if (!bus_) bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
      client_ = sender;
      session_ = session;
    }
    // The portal documents this handle as a string, not an object path.
    g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    answer = answers_.create_session;
  } else {
    // BindShortcuts is the only other method the interface declares, so no name check is made
    // here.
    std::vector<Bound> bound;
    GVariantIter* shortcuts = nullptr;
    g_variant_get_child(parameters, 1, "a(sa{sv})", &shortcuts);
    const gchar* id = nullptr;
    GVariant* info = nullptr;
    // The id is borrowed and copied into the entry; the info dictionary is a new reference on each
    // round and must be released in the loop.
    while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &info)) {
      bound.push_back({id, option(info, "description"), option(info, "preferred_trigger")});
      g_variant_unref(info);
    }
    g_variant_iter_free(shortcuts);
    {
      std::lock_guard lock(mutex_);
      // A later bind replaces the earlier list. An empty list still sets the optional, so it ends
      // the wait too.
      bound_ = bound;
    }
    changed_.notify_all();
    answer = answers_.bind_shortcuts;
  }
  g_variant_unref(options);
  // The handle is returned before the Response is emitted, so the client knows the request's path
  // by the time its answer comes.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  // The built value is floating. The signal's tuple takes it over; with no answer it must be sunk
  // and released by hand, or it would leak.
  GVariant* results_value = g_variant_builder_end(&results);
  if (answer)
    g_dbus_connection_emit_signal(bus, sender.c_str(), request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", *answer, results_value), nullptr);
  else
    g_variant_unref(g_variant_ref_sink(results_value));
}

std::vector<FakeShortcutsPortal::Bound> FakeShortcutsPortal::wait_for_binding() {
  std::unique_lock lock(mutex_);
  // The predicate makes this return at once when the bind came before the wait.
  changed_.wait_for(lock, kWaitBound, [&] { return bound_.has_value(); });
  return bound_.value_or(std::vector<Bound>{});
}

std::string FakeShortcutsPortal::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

void FakeShortcutsPortal::activate(const std::string& id, bool down, const std::string& session) {
  std::lock_guard lock(mutex_);
  // Before the first CreateSession there is no connection or client to signal, so the call does
  // nothing.
  if (!bus_) return;
  const std::string to = session.empty() ? session_ : session;
  // The signal goes to the client's bus name alone. The timestamp is spelled as guint64 because
  // the t format reads a 64-bit variadic argument, and a plain int would be misread.
  g_dbus_connection_emit_signal(bus_, client_.c_str(), kShortcutsPath, kShortcutsInterface,
                                down ? "Activated" : "Deactivated",
                                g_variant_new("(ost@a{sv})", to.c_str(), id.c_str(), guint64{1000},
                                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                nullptr);
}

}  // namespace parlix::testing

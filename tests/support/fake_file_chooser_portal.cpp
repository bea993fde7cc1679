/*
 * Answers OpenFile calls over a FakeBusService and separates the call from its outcome. on_call()
 * runs on the service's thread, stores the request and returns its handle at once; respond(),
 * called later by the test, sends the Response signal for the stored request. The mutex guards
 * that request between the two threads.
 */
#include "support/fake_file_chooser_portal.h"

#include <string_view>

namespace parlix::testing {

namespace {

constexpr const char* kFileChooserXml = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// Where the portal puts a request: the caller's unique name without the colon, dots as
// underscores, then the caller's token.
std::string request_path(std::string_view sender, std::string_view token) {
  // For example, sender ":1.42" with token "abc" gives a path ending in "/request/1_42/abc". Dots
  // must go because a D-Bus object path allows just letters, digits and underscores between its
  // slashes.
  std::string name(sender.starts_with(':') ? sender.substr(1) : sender);
  for (char& c : name)
    if (c == '.') c = '_';
  return "/org/freedesktop/portal/desktop/request/" + name + "/" + std::string(token);
}

}  // namespace

FakeFileChooserPortal::FakeFileChooserPortal() {
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  // Calls may arrive before this assignment is done; on_call() uses the mutex and the stored
  // request, which are already built, and not service_.
  service_ = std::make_unique<FakeBusService>("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                              kFileChooserXml, vtable, this);
}

std::optional<FakeFileChooserPortal::Request> FakeFileChooserPortal::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

bool FakeFileChooserPortal::respond(std::uint32_t response, const std::string& uri) {
  const auto request = last();
  if (!request) return false;
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  // A cancelled request has no uri, so its results stay an empty dictionary.
  if (!uri.empty()) {
    const gchar* uris[] = {uri.c_str(), nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
  }
  // The signal comes from the request's own path and not the portal's, and goes to the caller
  // alone. g_variant_new consumes the builder.
  return service_->emit_signal("org.freedesktop.portal.Request", "Response",
                               g_variant_new("(ua{sv})", response, &results), request->handle.c_str(),
                               request->sender.c_str());
}

void FakeFileChooserPortal::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                    gpointer data) {
  auto* self = static_cast<FakeFileChooserPortal*>(data);
  if (std::string_view(method) != "OpenFile") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  const gchar* parent = nullptr;
  const gchar* title = nullptr;
  GVariant* options = nullptr;
  // The "&s" strings point into parameters and are not freed; "@a{sv}" gives a new reference,
  // released below.
  g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
  Request request;
  request.parent_window = parent;
  request.title = title;
  request.sender = sender ? sender : "";
  gboolean flag = FALSE;
  if (g_variant_lookup(options, "directory", "b", &flag)) request.directory = flag;
  if (g_variant_lookup(options, "modal", "b", &flag)) request.modal = flag;
  const gchar* token = nullptr;
  request.handle =
      request_path(sender ? sender : "", g_variant_lookup(options, "handle_token", "&s", &token) ? token : "t");
  // The token points into options, so this release has to wait until the handle is built.
  g_variant_unref(options);
  const std::string handle = request.handle;
  {
    std::lock_guard lock(self->mutex_);
    // Stored before the reply goes out, so once the caller has its handle, last() already returns
    // the request.
    self->last_ = std::move(request);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
}

GVariant* FakeFileChooserPortal::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                             const gchar* name, GError**, gpointer) {
  return std::string_view(name) == "version" ? g_variant_new_uint32(3) : nullptr;
}

}  // namespace parlix::testing

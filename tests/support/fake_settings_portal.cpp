/*
 * Serves one setting over D-Bus and announces changes to it. Client calls arrive in on_call, which
 * reads the current value and counts the read, while the test's thread changes the value through
 * set(); both fields are atomic so the two sides need no lock. The mode chosen at construction
 * decides which calls succeed.
 */
#include "support/fake_settings_portal.h"

#include <string_view>

namespace parlix::testing {

namespace {

constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";

constexpr const char* kSettingsXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

}  // namespace

FakeSettingsPortal::FakeSettingsPortal(std::uint32_t color_scheme, Calls calls)
    : color_scheme_(color_scheme), calls_(calls) {
  // Only method calls get a handler: the interface declares no properties, so the get and set
  // slots stay null.
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  service_ = std::make_unique<FakeBusService>("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                              kSettingsXml, vtable, this);
}

void FakeSettingsPortal::set(std::uint32_t color_scheme) {
  // Stored before the signal goes out, so a client that reads again on SettingChanged gets the new
  // value.
  color_scheme_ = color_scheme;
  service_->emit_signal(
      kSettingsInterface, "SettingChanged",
      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(color_scheme)));
}

// Same namespace but another key, and three doubles in place of a uint32, so a client has to check
// the key before it unpacks the value.
void FakeSettingsPortal::send_other_change() {
  service_->emit_signal(
      kSettingsInterface, "SettingChanged",
      g_variant_new("(ssv)", "org.freedesktop.appearance", "accent-color", g_variant_new("(ddd)", 0.1, 0.2, 0.3)));
}

void FakeSettingsPortal::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeSettingsPortal*>(data);
  const std::string_view name = method;
  const gchar* space = "";
  const gchar* key = "";
  // ReadAll carries an array of strings, which this format cannot unpack; both names then stay
  // empty and match no setting. The &s pointers borrow from the parameters and are not freed.
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) g_variant_get(parameters, "(&s&s)", &space, &key);
  if (name == "ReadOne" && self->calls_ == Calls::read_only) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such method ReadOne");
    return;
  }
  if ((name == "Read" || name == "ReadOne") && self->calls_ != Calls::no_color_scheme &&
      std::string_view(space) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme") {
    // Counted before the reply is sent, so a client that has its answer is already included in
    // reads(). Refused calls are not counted.
    ++self->reads_;
    GVariant* value = g_variant_new_uint32(self->color_scheme_.load());
    // The older call wraps the value in one more variant.
    if (name == "Read") value = g_variant_new_variant(value);
    // The (v) format adds the outer variant: for scheme 1, ReadOne answers (<uint32 1>,) and Read
    // answers (<<uint32 1>>,).
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    return;
  }
  // Reached by ReadAll, by other settings, and by both read calls under no_color_scheme.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                             "Requested setting not found");
}

}  // namespace parlix::testing

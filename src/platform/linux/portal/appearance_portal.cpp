#include "platform/linux/portal/appearance_portal.h"

#include <gio/gio.h>

#include <string_view>

#include "base/log.h"
#include "platform/linux/desktop/desktop_portal.h"

namespace parlix::platform {
namespace {

constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kGnomeSchema = "org.gnome.desktop.interface";
// A portal that is being started by the bus answers within this; one that does not is no portal.
constexpr int kPortalCallTimeoutMs = 10000;

ColorScheme from_portal_value(GVariant* value) {
  // Read (the portal's older call) wraps the value in one more variant than ReadOne.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  ColorScheme scheme = ColorScheme::no_preference;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    switch (g_variant_get_uint32(inner)) {
      case 1: scheme = ColorScheme::prefer_dark; break;
      case 2: scheme = ColorScheme::prefer_light; break;
      default: break;
    }
  }
  g_variant_unref(inner);
  return scheme;
}

ColorScheme from_gnome_value(std::string_view value) {
  if (value == "prefer-dark") return ColorScheme::prefer_dark;
  if (value == "prefer-light") return ColorScheme::prefer_light;
  return ColorScheme::no_preference;
}

bool is_error(const GError* error, const char* dbus_name) {
  if (!error || !g_dbus_error_is_remote_error(error)) return false;
  gchar* name = g_dbus_error_get_remote_error(error);
  const bool same = name && std::string_view(name) == dbus_name;
  g_free(name);
  return same;
}

// What the asynchronous calls and the signal reach: it lives as long as the setting and as long
// as a call in flight, whichever is longer, and forgets the setting when that goes.
class Appearance final : public ColorSchemeSetting, public std::enable_shared_from_this<Appearance> {
 public:
  ~Appearance() override {
    g_cancellable_cancel(cancel_);
    if (bus_ && signal_) g_dbus_connection_signal_unsubscribe(bus_, signal_);
    if (bus_) g_object_unref(bus_);
    if (gnome_) {
      g_signal_handlers_disconnect_by_data(gnome_, this);
      g_object_unref(gnome_);
    }
    g_object_unref(cancel_);
  }

  // Not cancelled when the setting goes: the process's one bus connection is made once for
  // every caller, and cancelling one caller's wait would fail it for the others.
  void start() { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, hold()); }

  ColorScheme current() const override { return current_; }
  void follow(std::function<void(ColorScheme)> listener) override { listener_ = std::move(listener); }

 private:
  using Weak = std::weak_ptr<Appearance>;

  // A heap-held weak reference for a callback: a call's callback frees it.
  gpointer hold() { return new Weak(weak_from_this()); }
  // The subscription's, freed when it ends.
  static void release(gpointer data) { delete static_cast<Weak*>(data); }
  static std::shared_ptr<Appearance> take(gpointer data) {
    auto* weak = static_cast<Weak*>(data);
    auto self = weak->lock();
    delete weak;
    return self;
  }

  void set(ColorScheme scheme) {
    if (scheme == current_) return;
    current_ = scheme;
    if (listener_) listener_(scheme);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    auto self = take(data);
    if (!self) {
      if (bus) g_object_unref(bus);
      g_clear_error(&error);
      return;
    }
    if (!bus) {
      log::line("THEME", "no session bus for the desktop's colour scheme: {}", error ? error->message : "unknown");
      g_clear_error(&error);
      self->use_gnome_setting();
      return;
    }
    self->bus_ = bus;
    // Subscribed before the first read, so a change between the two is not lost.
    self->signal_ = g_dbus_connection_signal_subscribe(bus, kDesktopPortal, kSettingsInterface, "SettingChanged",
                                                       kDesktopPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       on_setting_changed, self->hold(), release);
    self->read("ReadOne");
  }

  void read(const char* method) {
    g_dbus_connection_call(bus_, kDesktopPortal, kDesktopPortalPath, kSettingsInterface, method,
                           g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, cancel_,
                           std::string_view(method) == "ReadOne" ? on_read_one : on_read, hold());
  }

  static void on_read_one(GObject* bus, GAsyncResult* result, gpointer data) { answered(bus, result, data, true); }
  static void on_read(GObject* bus, GAsyncResult* result, gpointer data) { answered(bus, result, data, false); }

  static void answered(GObject* bus, GAsyncResult* result, gpointer data, bool read_one) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    auto self = take(data);
    if (self && reply) {
      GVariant* value = g_variant_get_child_value(reply, 0);
      self->set(from_portal_value(value));
      g_variant_unref(value);
    } else if (self && read_one && is_error(error, "org.freedesktop.DBus.Error.UnknownMethod")) {
      self->read("Read");  // a portal older than ReadOne
    } else if (self) {
      log::line("THEME", "the settings portal gives no colour scheme ({}); trying GNOME's setting",
                error ? error->message : "no answer");
      self->use_gnome_setting();
    }
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
  }

  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    auto self = static_cast<Weak*>(data)->lock();
    if (self && std::string_view(space) == kAppearance && std::string_view(key) == kColorScheme)
      self->set(from_portal_value(value));
    g_variant_unref(value);
  }

  // GNOME's key, only where its schema (with the key) is installed: GSettings ends the process
  // on a schema or key it does not know.
  void use_gnome_setting() {
    if (gnome_) return;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kGnomeSchema, TRUE) : nullptr;
    const bool has_key = schema && g_settings_schema_has_key(schema, kColorScheme);
    if (schema) g_settings_schema_unref(schema);
    if (!has_key) {
      log::line("THEME", "the desktop keeps no colour scheme; the page follows the GTK theme");
      return;
    }
    gnome_ = g_settings_new(kGnomeSchema);
    g_signal_connect(gnome_, "changed::color-scheme", G_CALLBACK(on_gnome_changed), this);
    read_gnome();
  }

  void read_gnome() {
    gchar* value = g_settings_get_string(gnome_, kColorScheme);
    set(from_gnome_value(value ? value : ""));
    g_free(value);
  }

  static void on_gnome_changed(GSettings*, const gchar*, gpointer self) {
    static_cast<Appearance*>(self)->read_gnome();
  }

  GCancellable* cancel_ = g_cancellable_new();
  GDBusConnection* bus_ = nullptr;
  guint signal_ = 0;
  GSettings* gnome_ = nullptr;
  ColorScheme current_ = ColorScheme::no_preference;
  std::function<void(ColorScheme)> listener_;
};

}  // namespace

std::shared_ptr<ColorSchemeSetting> make_appearance_portal() {
  auto appearance = std::make_shared<Appearance>();
  appearance->start();
  return appearance;
}

}  // namespace parlix::platform

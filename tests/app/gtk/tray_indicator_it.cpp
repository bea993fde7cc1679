// The tray item against a fake StatusNotifier watcher on the private session bus: a watcher
// that appears after the item was made gets it, and so does the one of a panel that restarts.
#include "app/gtk/tray_indicator.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/fake_bus_service.h"
#include "support/gtk_main_thread.h"
#include "support/temp_home.h"

namespace parlix::app::gtk {
namespace {

using namespace std::chrono_literals;

// org.kde.StatusNotifierWatcher: it records the items that register.
class FakeWatcher {
 public:
  // `this` travels as the user data of the vtable's callbacks, which are static and cast it back.
  // The setter is null because the properties in kXml are all read-only.
  FakeWatcher()
      : service_("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kXml,
                 GDBusInterfaceVTable{&on_call, &on_get, nullptr, {}}, this) {}
  bool owned() const { return service_.owned(); }
  // Counts registrations, not distinct items: one that registers twice counts twice. The lock is
  // the one on_call appends under, so a test can poll this while calls come in.
  std::size_t registered() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // GDBus checks incoming calls against this description before it calls on_call, so the argument
  // there is known to be a single string.
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeWatcher*>(self_ptr);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* item = nullptr;
      // "&s" borrows the string from params instead of copying it, so it is only valid during this
      // call; the entry built below is a copy.
      g_variant_get(params, "(&s)", &item);
      std::lock_guard lock(self->mutex_);
      self->items_.push_back(std::string(sender) + " " + item);
    }
    // Both methods get this reply, as a caller would otherwise wait until its timeout. Null stands
    // for an empty result, which fits methods without out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer) {
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // What is left is RegisteredStatusNotifierItems, always answered with an empty array, even
    // after a registration.
    return g_variant_new_strv(nullptr, 0);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> items_;
  testing::FakeBusService service_;  // last: it calls into the members above
};

TEST(TrayIndicatorIt, AWatcherThatAppearsLaterOrAgainGetsTheItem) {
  PARLIX_REQUIRE_SERVICE(testing::display_available() && std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                         "X display and session bus");
  testing::GtkMainThread gtk;
  ASSERT_TRUE(gtk.start());
  // Made while no tray host runs, as at a login where Parlix starts before the panel.
  auto item = gtk.run([] { return create_tray_indicator([](std::string_view) {}); });
  ASSERT_NE(item, nullptr);
  gtk.run([&] {
    item->set_title("EN");
    item->set_menu({});
    return 0;
  });
  // Each round's watcher is destroyed at the end of its round and the next starts with no items,
  // so the second round passes only if the same item registers again.
  for (const char* when : {"the panel starts", "the panel restarts"}) {
    SCOPED_TRACE(when);
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    EXPECT_TRUE(testing::eventually("the item registered at the watcher", [&] { return watcher.registered() >= 1; }));
  }
  // Released on the GTK thread, where it was made; left to the end of the scope, it would be
  // destroyed on the test's thread.
  gtk.run([&] {
    item.reset();
    return 0;
  });
}

}  // namespace
}  // namespace parlix::app::gtk

// The compositor's globals asked over a real Wayland connection, to a small server of the
// test's own in the test's folder, and the portal's interfaces on the private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <wayland-server-core.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/keys/key_facilities.h"
#include "support/fake_bus_service.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

// A compositor that announces one global of an interface without requests or events.
class GlobalOnlyCompositor {
 public:
  // The braces fill a wl_interface by hand: the given name, version 1, then no requests and no
  // events. The name is kept as a bare pointer, so it must outlive the compositor, as the string
  // literal in the test does.
  GlobalOnlyCompositor(const std::filesystem::path& runtime_dir, const char* interface)
      : interface_{interface, 1, 0, nullptr, 0, nullptr} {
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    display_ = wl_display_create();
    // libwayland picks the first free display name and puts its socket in XDG_RUNTIME_DIR, so that
    // variable has to be set before this call. Null means no socket could be made, and socket_
    // then stays empty.
    const char* socket = wl_display_add_socket_auto(display_);
    if (socket) socket_ = socket;
    // The bind handler does nothing because a client learns of a global from the registry's
    // announcement alone. The global is added before the thread starts, while no other thread uses
    // the display.
    wl_global_create(display_, &interface_, 1, nullptr, [](wl_client*, void*, uint32_t, uint32_t) {});
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  ~GlobalOnlyCompositor() {
    wl_display_terminate(display_);
    // The event loop still uses the display until wl_display_run returns, so the thread is joined
    // before the display is destroyed.
    thread_.join();
    wl_display_destroy(display_);
  }
  const std::string& socket() const { return socket_; }

 private:
  // A member rather than a local, because the global keeps a pointer to it for as long as the
  // display lives.
  wl_interface interface_;
  wl_display* display_ = nullptr;
  std::string socket_;
  std::thread thread_;
};

class KeyFacilitiesIt : public testing::TempHome {
 protected:
  KeyFacilitiesIt() {
    // The values are copied into strings, since a later setenv may invalidate what getenv
    // returned. An unset variable is kept as nullopt, so that the destructor unsets it instead of
    // leaving it empty.
    for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"})
      if (const char* v = std::getenv(name))
        saved_.emplace_back(name, v);
      else
        saved_.emplace_back(name, std::nullopt);
  }
  ~KeyFacilitiesIt() override {
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(KeyFacilitiesIt, CompositorGlobalsAreAskedOverWayland) {
  const auto runtime = root() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  GlobalOnlyCompositor compositor(runtime, "zwp_virtual_keyboard_manager_v1");
  ASSERT_FALSE(compositor.socket().empty());
  ::setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
  // The server answers on its own thread, so this call can block on the round trip without a
  // deadlock.
  EXPECT_TRUE(compositor_offers("zwp_virtual_keyboard_manager_v1"));
  EXPECT_FALSE(compositor_offers("zwlr_data_control_manager_v1")) << "a global it does not announce";
  ::setenv("WAYLAND_DISPLAY", "no-such-display", 1);
  EXPECT_FALSE(compositor_offers("zwp_virtual_keyboard_manager_v1")) << "no compositor";
}

// A desktop portal on the session bus that offers one interface, with its "version".
class FakePortal {
 public:
  // The interface name is spliced into the introspection XML, so one class can stand for a portal
  // with whichever interface a test wants.
  explicit FakePortal(const std::string& interface)
      : service_("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "<node><interface name='" + interface +
                     "'><property name='version' type='u' access='read'/>"
                     "</interface></node>",
                 GDBusInterfaceVTable{nullptr, &on_get, nullptr, {}}, nullptr) {}
  bool owned() const { return service_.owned(); }

 private:
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    // The variant has to be a uint32 to match the type 'u' declared in the XML.
    return g_variant_new_uint32(1);
  }
  testing::FakeBusService service_;
};

TEST(KeyFacilities, PortalInterfacesAreAskedOnTheSessionBus) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");
  // Asked before the fake portal is constructed, since from then on the portal's bus name has an
  // owner.
  EXPECT_FALSE(portal_offers("org.freedesktop.portal.RemoteDesktop")) << "no portal on the bus";
  FakePortal portal("org.freedesktop.portal.RemoteDesktop");
  ASSERT_TRUE(portal.owned());
  EXPECT_TRUE(portal_offers("org.freedesktop.portal.RemoteDesktop"));
  EXPECT_FALSE(portal_offers("org.freedesktop.portal.GlobalShortcuts")) << "an interface the portal lacks";
}

}  // namespace
}  // namespace parlix::platform

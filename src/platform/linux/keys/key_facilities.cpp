/*
 * Asks the kernel, the Wayland compositor and the session bus directly whether a key facility can
 * be used, and answers false where the try fails. The keyboard check shares its query, its
 * is_keyboard test and its own-keyboard name with the input device reader, so the two judge a
 * device alike. The other checks stand alone, and what a call opens it also gives back through Fd,
 * the unique_ptr deleters or the GLib unref calls.
 */
#include "platform/linux/keys/key_facilities.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <memory>
#include <string>

#include "platform/linux/desktop/desktop_portal.h"
#include "platform/linux/keys/input_device_keys.h"

namespace parlix::platform {
namespace {

// Closes its descriptor on every way out, including the continue statements of the folder loop.
// Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct Registry {
  std::string_view wanted;
  bool found = false;
};

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  auto* r = static_cast<Registry*>(data);
  if (interface != nullptr && r->wanted == interface) r->found = true;
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {&on_global, &on_global_remove};

struct DisplayDisconnect {
  void operator()(wl_display* d) const { wl_display_disconnect(d); }
};
struct RegistryDestroy {
  void operator()(wl_registry* r) const { wl_registry_destroy(r); }
};

}  // namespace

bool keyboard_readable(const std::filesystem::path& folder) {
  // The reader's own questions, so the answer is the reader's.
  const auto query = make_evdev_query();
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives an empty range, so the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with("event")) continue;
    const Fd fd(::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Only character devices and FIFOs go on to the query; without this, a regular file named
    // event0 would fail the query and count as a keyboard.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) continue;
    const auto facts = query->describe(fd.get(), file);
    if (!facts) return true;  // a FIFO, which answers no ioctl
    if (is_keyboard(facts->keys) && facts->name != kOwnVirtualKeyboardName) return true;
  }
  return false;
}

bool device_writable(const std::filesystem::path& device) {
  // The temporary Fd lives until the result has been converted, then closes the device again.
  return static_cast<bool>(Fd(::open(device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)));
}

bool compositor_offers(std::string_view interface) {
  const std::unique_ptr<wl_display, DisplayDisconnect> display(wl_display_connect(nullptr));
  if (!display) return false;
  // Declared after display, so it is destroyed first, while the connection its proxy belongs to
  // still exists.
  const std::unique_ptr<wl_registry, RegistryDestroy> registry(wl_display_get_registry(display.get()));
  if (!registry) return false;
  Registry r{interface};
  wl_registry_add_listener(registry.get(), &kRegistryListener, &r);
  // Dispatches the announcements to on_global, which writes into r on this stack frame; they come
  // before the round trip's answer.
  if (wl_display_roundtrip(display.get()) < 0) return false;
  return r.found;
}

bool portal_offers(std::string_view interface, int timeout_ms) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const std::string name(interface);
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kDesktopPortal, kDesktopPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", name.c_str(), "version"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  // Does nothing when the call succeeded and left error null.
  g_clear_error(&error);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace parlix::platform

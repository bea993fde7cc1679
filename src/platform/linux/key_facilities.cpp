/*
 * Probes what a Linux session lets this process use by trying it, and turns a failed try into
 * false. Device checks open the file itself, so the kernel settles the permissions; the compositor
 * and portal checks connect and wait for an answer. No result is cached here, and descriptors,
 * display and bus references are released before each function returns.
 */
#include "platform/linux/key_facilities.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace parlix::platform {
namespace {

// The name of the virtual keyboard the paste keys go through (it reads no keys of the user's).
constexpr std::string_view kOwnKeyboardName = "Parlix virtual keyboard";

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

// The kernel puts the lowest code in the lowest bit of each byte: KEY_A is 30, so it is bit 6 of
// byte 3.
bool has_bit(const unsigned char* bits, int bit) { return (bits[bit / 8] >> (bit % 8)) & 1; }

enum class Device { keyboard, other, not_an_input_device };

Device device_kind(int fd) {
  // KEY_MAX / 8 + 1 bytes hold a bit for every code up to and including KEY_MAX, so the lookups
  // below stay inside the array.
  std::array<unsigned char, KEY_MAX / 8 + 1> keys{};
  if (::ioctl(fd, EVIOCGBIT(EV_KEY, keys.size()), keys.data()) < 0) return Device::not_an_input_device;
  std::array<char, 256> name{};
  // One byte less than the buffer is offered, so the last zero byte ends even a name that was cut.
  // If the name request fails, the keys alone decide.
  if (::ioctl(fd, EVIOCGNAME(name.size() - 1), name.data()) >= 0 && std::string_view(name.data()) == kOwnKeyboardName)
    return Device::other;
  return has_bit(keys.data(), KEY_A) && has_bit(keys.data(), KEY_Z) && has_bit(keys.data(), KEY_SPACE)
             ? Device::keyboard
             : Device::other;
}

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
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.path().filename().string().starts_with("event")) continue;
    const Fd fd(::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) continue;
    // A file that answers no key request, such as a FIFO, counts as readable too; only a device
    // recognised as something else is passed over.
    if (device_kind(fd.get()) != Device::other) return true;
  }
  return false;
}

bool device_writable(const std::filesystem::path& device) {
  return static_cast<bool>(Fd(::open(device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)));
}

bool compositor_offers(std::string_view interface) {
  const std::unique_ptr<wl_display, DisplayDisconnect> display(wl_display_connect(nullptr));
  if (!display) return false;
  const std::unique_ptr<wl_registry, RegistryDestroy> registry(wl_display_get_registry(display.get()));
  if (!registry) return false;
  Registry r{interface};
  wl_registry_add_listener(registry.get(), &kRegistryListener, &r);
  // The compositor announces its globals before it answers the round trip, so r.found is settled
  // when this returns.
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
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", name.c_str(), "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
      nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  // Any reply of the right type is enough; the version number inside is not looked at.
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace parlix::platform

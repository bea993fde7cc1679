/*
 * Types a chord by writing key events to a virtual keyboard created through uinput. A press gets
 * the keymap text, rebuilds the lookup if that text changed, turns every keysym into a kernel key
 * code, and after that opens the device if needed and writes the events. The mutex is held for the
 * whole press, so chords from different threads do not mix, and the cached lookup and the
 * descriptor change under it.
 */
#include "platform/linux/keys/uinput_keys.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/try.h"
#include "platform/linux/keys/input_device_keys.h"
#include "platform/linux/keys/keymap_keys.h"

namespace parlix::platform {
namespace {

// The compositor opens a new input device when udev tells it of one; keys sent before that
// are lost, and there is no event of its own to wait for.
constexpr auto kNewDeviceSettle = std::chrono::milliseconds(500);
// The highest key code the device announces; the kernel drops events for codes a device has not
// declared.
constexpr int kLastKey = KEY_MICMUTE;

class UinputKeys final : public KeySender {
 public:
  UinputKeys(std::filesystem::path device, std::function<std::string()> keymap)
      : device_(std::move(device)), keymap_(std::move(keymap)) {}

  ~UinputKeys() override {
    if (fd_ >= 0) {
      ioctl(fd_, UI_DEV_DESTROY);
      close(fd_);
    }
  }

  std::expected<void, std::string> ready() override {
    // Tests the permission without making a device; other failures show up at the first press.
    if (access(device_.c_str(), W_OK) != 0)
      return std::unexpected(device_.string() + " is not writable: " + std::strerror(errno));
    return {};
  }

  std::expected<void, std::string> press(std::span<const KeySym> chord) override {
    std::lock_guard lock(mutex_);
    const std::string keymap = keymap_ ? keymap_() : std::string();
    if (!keys_ || keymap != keymap_text_) {
      keys_ = TRY(keymap.empty() ? KeymapKeys::from_environment() : KeymapKeys::from_text(keymap));
      // Stored only after the lookup was built, so a keymap that failed is tried again at the next
      // press.
      keymap_text_ = keymap;
    }
    std::vector<std::uint16_t> codes;
    // All codes are found before the first event goes out: a chord with a missing key fails with
    // nothing pressed.
    for (KeySym sym : chord) {
      auto position = keys_->find(sym);
      if (!position) return std::unexpected(std::string("the keyboard layout has no key for a paste key"));
      codes.push_back(static_cast<std::uint16_t>(position->evdev_code));
    }
    TRY(open_device());
    for (auto code : codes) TRY(send(code, 1));
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) TRY(send(*it, 0));
    return {};
  }

  std::string_view name() const override { return "/dev/uinput"; }

 private:
  std::expected<void, std::string> open_device() {
    if (fd_ >= 0) return {};
    const int fd = open(device_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected("could not open " + device_.string() + ": " + std::strerror(errno));
    // Event types and keys must be declared before UI_DEV_CREATE. After the first failure the
    // remaining ioctls are skipped.
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
    for (int key = KEY_ESC; ok && key <= kLastKey; ++key) ok = ioctl(fd, UI_SET_KEYBIT, key) == 0;
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::strncpy(setup.name, std::string(kOwnVirtualKeyboardName).c_str(), UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
    if (!ok) {
      // Taken before close(), which may change errno.
      const std::string why = std::strerror(errno);
      close(fd);
      return std::unexpected("could not make a virtual keyboard through " + device_.string() + ": " + why);
    }
    // Set only once the device exists, so a failed attempt is repeated at the next press.
    fd_ = fd;
    log::line("PASTE", "Made the virtual keyboard \"{}\"", kOwnVirtualKeyboardName);
    std::this_thread::sleep_for(kNewDeviceSettle);
    return {};
  }

  std::expected<void, std::string> send(std::uint16_t code, std::int32_t value) {
    input_event events[2]{};
    events[0].type = EV_KEY;
    events[0].code = code;
    events[0].value = value;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    // The key and its SYN_REPORT go out in one write; the report ends the frame, and readers act
    // on the key then.
    if (write(fd_, events, sizeof events) != static_cast<ssize_t>(sizeof events))
      return std::unexpected(std::string("the virtual keyboard took no key: ") + std::strerror(errno));
    return {};
  }

  std::filesystem::path device_;
  std::function<std::string()> keymap_;
  std::mutex mutex_;
  std::optional<KeymapKeys> keys_;
  std::string keymap_text_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<KeySender> make_uinput_keys(std::filesystem::path device, std::function<std::string()> keymap) {
  return std::make_unique<UinputKeys>(std::move(device), std::move(keymap));
}

}  // namespace parlix::platform

#include "platform/linux/wlr_virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <wayland-client.h>

#include "base/try.h"
#include "platform/linux/keymap_keys.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace parlix::platform {
namespace {

constexpr std::uint32_t kPressed = 1;  // wl_keyboard.key_state
constexpr std::uint32_t kReleased = 0;
// A compositor shows a new keyboard to the seat's clients at once; this bound is for one that
// does not.
constexpr auto kSeatKeyboardWait = std::chrono::seconds(2);

// A descriptor holding the keymap text with its final NUL, as wl_keyboard.keymap hands it out.
int keymap_fd(const std::string& text) {
  const int fd = memfd_create("parlix-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const std::size_t size = text.size() + 1;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, text.c_str() + done, size - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

std::uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class VirtualKeyboard final : public KeySender {
 public:
  // The keyboard is made and given its keymap at once, so that the seat has it, and every
  // window has bound it, long before the first paste; a failure here is met again there.
  explicit VirtualKeyboard(std::shared_ptr<WaylandConnection> wl) : wl_(std::move(wl)) {
    std::lock_guard lock(mutex_);
    if (wl_->has_virtual_keyboard()) [[maybe_unused]]
      auto prepared = prepare();
  }

  ~VirtualKeyboard() override {
    [[maybe_unused]] auto done = wl_->run([this] {
      if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    });
  }

  std::expected<void, std::string> ready() override {
    if (!wl_->has_virtual_keyboard()) return std::unexpected(std::string("the compositor has no virtual keyboard"));
    return {};
  }

  std::expected<void, std::string> press(std::span<const KeySym> chord) override {
    std::lock_guard lock(mutex_);
    TRY(ready());
    TRY(prepare());
    std::vector<KeyPosition> positions;
    for (KeySym sym : chord) {
      auto position = keys_->find(sym);
      if (!position) return std::unexpected(std::string("the keyboard layout has no key for a paste key"));
      positions.push_back(*position);
    }
    // The compositor's answer to the sync after the keys says it took them all; a protocol
    // error in between ends the connection, and the paste fails.
    return wl_->run([&] { send_keys(positions); });
  }

  std::string_view name() const override { return "the wlroots virtual keyboard"; }

 private:
  // The keyboard with the user's current keymap, compiled in keys_. The user may have switched
  // layouts since the last paste: the keyboard follows.
  std::expected<void, std::string> prepare() {
    std::string keymap = wl_->keymap();
    const bool seat_had_keyboard = !keymap.empty();
    if (keymap.empty()) {
      // A seat without a keyboard has no keymap to copy: the layout of the environment's.
      if (fallback_.empty()) fallback_ = TRY(KeymapKeys::from_environment()).text();
      keymap = fallback_;
    }
    if (keys_ && keymap == uploaded_) return {};
    keys_ = TRY(KeymapKeys::from_text(keymap));
    return upload(keymap, seat_had_keyboard);
  }

  // Hands the keyboard `keymap` and waits until the compositor has it, before any key: a key
  // that comes first is typed with no keymap, or not at all. A seat that had no keyboard gains
  // one here; the windows learn of it from the seat, and the paste waits until this
  // connection, a client like them, has been shown it.
  std::expected<void, std::string> upload(const std::string& keymap, bool seat_had_keyboard) {
    bool handed = false;
    TRY(wl_->run([&] {
      if (!keyboard_)
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(wl_->virtual_keyboards(), wl_->seat());
      const int fd = keymap_fd(keymap);
      if (fd < 0) return;
      zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                     static_cast<std::uint32_t>(keymap.size() + 1));
      close(fd);
      handed = true;
    }));
    if (!handed) return std::unexpected(std::string("the keymap could not be handed to the compositor"));
    if (!seat_had_keyboard) {
      if (!wl_->wait_for_keymap(kSeatKeyboardWait))
        return std::unexpected(std::string("the compositor did not give the seat the paste keyboard"));
      TRY(wl_->run([] {}));
    }
    uploaded_ = keymap;
    return {};
  }

  // On the connection's thread.
  void send_keys(const std::vector<KeyPosition>& positions) {
    std::uint32_t depressed = 0;
    for (const auto& key : positions) {
      zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), key.evdev_code, kPressed);
      if (key.modifier_mask) {
        depressed |= key.modifier_mask;
        zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
      }
    }
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
      zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), it->evdev_code, kReleased);
      if (it->modifier_mask) {
        depressed &= ~it->modifier_mask;
        zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
      }
    }
  }

  std::shared_ptr<WaylandConnection> wl_;
  std::mutex mutex_;
  std::optional<KeymapKeys> keys_;
  std::string uploaded_;
  std::string fallback_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;  // the connection thread's
};

}  // namespace

std::unique_ptr<KeySender> make_wlr_virtual_keyboard(std::shared_ptr<WaylandConnection> connection) {
  return std::make_unique<VirtualKeyboard>(std::move(connection));
}

}  // namespace parlix::platform

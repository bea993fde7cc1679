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
  explicit VirtualKeyboard(std::shared_ptr<WaylandConnection> wl) : wl_(std::move(wl)) {}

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
    std::string keymap = wl_->keymap();
    if (keymap.empty()) {
      // A seat without a keyboard has no keymap to copy: the layout of the environment's.
      if (fallback_.empty()) fallback_ = TRY(KeymapKeys::from_environment()).text();
      keymap = fallback_;
    }
    // The user may have switched layouts since the last paste: the keyboard follows.
    if (!keys_ || keymap != uploaded_) keys_ = TRY(KeymapKeys::from_text(keymap));
    std::vector<KeyPosition> positions;
    for (KeySym sym : chord) {
      auto position = keys_->find(sym);
      if (!position) return std::unexpected(std::string("the keyboard layout has no key for a paste key"));
      positions.push_back(*position);
    }
    const bool upload = keymap != uploaded_;
    bool uploaded = !upload;
    TRY(wl_->run([&] {
      if (!keyboard_)
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(wl_->virtual_keyboards(), wl_->seat());
      if (upload) {
        const int fd = keymap_fd(keymap);
        if (fd < 0) return;
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(keymap.size() + 1));
        close(fd);
        uploaded = true;
      }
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
    }));
    if (!uploaded) return std::unexpected(std::string("the keymap could not be handed to the compositor"));
    uploaded_ = keymap;
    return {};
  }

  std::string_view name() const override { return "the wlroots virtual keyboard"; }

 private:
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

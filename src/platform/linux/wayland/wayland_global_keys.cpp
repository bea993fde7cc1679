/*
 * Watches global key chords on Wayland by trying two ways in turn: reading the input devices,
 * then, where the desktop's routes include it, the shortcut portal. Keys read from the devices are
 * named by the compositor's current keymap, or by their position when no keymap can be used. When
 * no way works, start() returns the reasons together with a remedy the user can carry out.
 */
#include "platform/linux/wayland/wayland_global_keys.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"
#include "platform/linux/keys/input_device_keys.h"
#include "platform/linux/keys/key_routes.h"
#include "platform/linux/keys/keymap_keys.h"
#include "platform/linux/portal/global_shortcuts_portal.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/x11/x11_global_keys.h"

namespace parlix::platform {
namespace {

constexpr std::string_view kInputGroup =
    "add the user to group input (sudo adduser $USER input, then log in again), or bind ";
// A desktop whose shortcuts run a command on a press only has no release to end a dictation.
constexpr std::string_view kPressAndRelease = "parlix --ptt-press and parlix --ptt-release to a key";
constexpr std::string_view kPressOnly = "parlix --toggle-dictation to a key";
constexpr std::string_view kWhere = " in the desktop's keyboard settings";

// The pieces bring their own spaces, so none are added here. For press_only the text ends "or bind
// parlix --toggle-dictation to a key in the desktop's keyboard settings".
std::string remedy(ShortcutEvents events) {
  return fmt::format("{}{}{}", kInputGroup, events == ShortcutEvents::press_only ? kPressOnly : kPressAndRelease,
                     kWhere);
}

class WaylandGlobalKeys final : public GlobalKeys {
 public:
  WaylandGlobalKeys(std::shared_ptr<GlobalKeys> reader, std::shared_ptr<GlobalKeys> portal, ShortcutEvents events)
      : reader_(std::move(reader)), portal_(std::move(portal)), remedy_(remedy(events)) {}

  std::string backend() const override {
    return portal_ ? fmt::format("Wayland: {}, else {}", reader_->backend(), portal_->backend())
                   : fmt::format("Wayland: {}", reader_->backend());
  }

  std::expected<std::unique_ptr<KeyWatch>, std::string> start(std::vector<KeyChord> grabs,
                                                              KeyHandler handler) override {
    // grabs and handler are passed as copies here, because the portal needs them again if the
    // reader fails; only the last use moves them.
    auto read = reader_->start(grabs, handler);
    if (read) return read;
    // Without a portal the reader's error is the only reason to give; with one, the message at the
    // end carries both errors before the remedy.
    if (!portal_) return std::unexpected(fmt::format("{}: {}", read.error(), remedy_));
    log::line("HOTKEYS", "No keyboard can be read ({}): trying the desktop's shortcut portal", read.error());
    auto bound = portal_->start(std::move(grabs), std::move(handler));
    if (bound) return bound;
    return std::unexpected(fmt::format("{}; {}; {}", read.error(), bound.error(), remedy_));
  }

 private:
  std::shared_ptr<GlobalKeys> reader_;
  std::shared_ptr<GlobalKeys> portal_;
  const std::string remedy_;
};

// The keymap last compiled, compiled again when the layout changes.
class LayoutKeys {
 public:
  explicit LayoutKeys(std::function<std::string()> keymap) : keymap_(std::move(keymap)) {}

  // The lock covers the comparison, the compiling and the lookup, so no other caller meets a text_
  // that does not belong to keys_.
  std::uint16_t name(unsigned evdev_code) {
    std::lock_guard lock(mutex_);
    // The keymap is fetched at every call but compiled only when its text differs from the last.
    // text_ is stored before compiling, so a text that fails to compile is not tried again until
    // it changes.
    if (std::string text = keymap_(); text != text_) {
      text_ = std::move(text);
      // Dropped first, so that an empty or unusable new keymap leads to naming by position and not
      // by the old layout.
      keys_.reset();
      if (!text_.empty()) {
        if (auto compiled = KeymapKeys::from_text(text_)) keys_.emplace(std::move(*compiled));
      }
    }
    if (!keys_) return key_for_evdev_code(evdev_code);
    // With a German layout, evdev code 21 (Y on a US keyboard) carries the symbol z, so the key is
    // named by z. A key without a symbol in the keymap falls back to its position.
    const auto symbol = keys_->symbol(evdev_code);
    return symbol ? key_for_keysym(*symbol) : key_for_evdev_code(evdev_code);
  }

 private:
  const std::function<std::string()> keymap_;
  std::mutex mutex_;
  std::string text_;
  std::optional<KeymapKeys> keys_;
};

}  // namespace

KeyNamer layout_key_namer(std::function<std::string()> keymap) {
  // Held by shared pointer because the mutex makes LayoutKeys uncopyable; copies of the lambda
  // then share one compiled keymap.
  auto keys = std::make_shared<LayoutKeys>(std::move(keymap));
  return [keys](unsigned evdev_code) { return keys->name(evdev_code); };
}

std::shared_ptr<GlobalKeys> make_wayland_global_keys(Desktop desktop, const std::filesystem::path& input_folder) {
  const DesktopKeyRoutes routes = key_routes({SessionKind::wayland, desktop});
  // A connection of the keys' own keeps the compositor's latest keymap; without one the keys
  // go by their position.
  auto wayland = WaylandConnection::create();
  // The lambda holds the connection, which keeps it alive as long as the namer may ask for the
  // keymap.
  KeyNamer namer = wayland ? layout_key_namer([connection = *wayland] { return connection->keymap(); })
                           : KeyNamer(key_for_evdev_code);
  // A null portal is how the route's absence is told to start(), which then gives up after the
  // reader.
  return make_wayland_global_keys(
      make_input_device_keys(input_folder.string(), make_evdev_query(), std::move(namer)),
      has_route(routes.reading, KeyRoute::global_shortcuts_portal) ? make_global_shortcuts_portal() : nullptr,
      routes.shortcuts);
}

std::shared_ptr<GlobalKeys> make_wayland_global_keys(std::shared_ptr<GlobalKeys> reader,
                                                     std::shared_ptr<GlobalKeys> portal, ShortcutEvents events) {
  return std::make_shared<WaylandGlobalKeys>(std::move(reader), std::move(portal), events);
}

}  // namespace parlix::platform

/*
 * Chooses between two ways to get global keys in a Wayland session. start() tries the input device
 * reader first and turns to the shortcut portal only when the reader fails and a portal was given.
 * If neither works, the error joins the reasons of those tried with the remedy.
 */
#include "platform/linux/wayland_global_keys.h"

#include <utility>

#include "base/log.h"
#include "platform/linux/global_shortcuts_portal.h"
#include "platform/linux/input_device_keys.h"

namespace parlix::platform {
namespace {

// Closes both failure messages of start(), so it is worded to follow a semicolon or a colon.
constexpr char kRemedy[] =
    "add the user to group input (sudo adduser $USER input, then log in again), or bind parlix --ptt-press "
    "and parlix --ptt-release to a key in the desktop's keyboard settings";

class WaylandGlobalKeys final : public GlobalKeys {
 public:
  // The reader must not be null; a null portal means there is no second way.
  WaylandGlobalKeys(std::shared_ptr<GlobalKeys> reader, std::shared_ptr<GlobalKeys> portal)
      : reader_(std::move(reader)), portal_(std::move(portal)) {}

  std::string backend() const override {
    return portal_ ? fmt::format("Wayland: {}, else {}", reader_->backend(), portal_->backend())
                   : fmt::format("Wayland: {}", reader_->backend());
  }

  std::expected<std::unique_ptr<KeyWatch>, std::string> start(std::vector<KeyChord> grabs,
                                                              KeyHandler handler) override {
    // Passed as copies, because the portal may still need both after a failure; the portal, being
    // last, gets them moved.
    auto read = reader_->start(grabs, handler);
    if (read) return read;
    if (!portal_) return std::unexpected(fmt::format("{}: {}", read.error(), kRemedy));
    log::line("HOTKEYS", "No keyboard can be read ({}): trying the desktop's shortcut portal", read.error());
    auto bound = portal_->start(std::move(grabs), std::move(handler));
    if (bound) return bound;
    return std::unexpected(fmt::format("{}; {}; {}", read.error(), bound.error(), kRemedy));
  }

 private:
  std::shared_ptr<GlobalKeys> reader_;
  std::shared_ptr<GlobalKeys> portal_;
};

}  // namespace

std::shared_ptr<GlobalKeys> make_wayland_global_keys(Desktop desktop) {
  // Only KDE gets the portal here; on other desktops a failed reader ends start() with the remedy.
  return make_wayland_global_keys(make_input_device_keys("/dev/input", make_evdev_query()),
                                  desktop == Desktop::kde ? make_global_shortcuts_portal() : nullptr);
}

std::shared_ptr<GlobalKeys> make_wayland_global_keys(std::shared_ptr<GlobalKeys> reader,
                                                     std::shared_ptr<GlobalKeys> portal) {
  return std::make_shared<WaylandGlobalKeys>(std::move(reader), std::move(portal));
}

}  // namespace parlix::platform

/*
 * Puts together the parts of a paste on Wayland: an owner for the clipboard, a sender for the keys
 * and a reader for the focused window. The environment is read first, and the parts are then
 * picked from it and from what the compositor offers. Clipboard and focus reader are chosen once,
 * while the key sender is chosen anew for each press. A clipboard that cannot be had does not stop
 * the target from being made: its error comes when text is set.
 */
#include "platform/linux/wayland/wayland_paste_target.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/state_folder.h"
#include "platform/linux/keys/key_routes.h"
#include "platform/linux/keys/uinput_keys.h"
#include "platform/linux/portal/remote_desktop_keys.h"
#include "platform/linux/wayland/sway_focus.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/wayland/wlr_data_control_clipboard.h"
#include "platform/linux/wayland/wlr_virtual_keyboard.h"
#include "platform/linux/x11/x11_paste_target.h"
#include "platform/linux/x11/x11_selection_clipboard.h"

namespace parlix::platform {
namespace {

class FirstReadyKeys final : public KeySender {
 public:
  explicit FirstReadyKeys(std::vector<std::unique_ptr<KeySender>> senders) : senders_(std::move(senders)) {}

  std::expected<void, std::string> ready() override {
    auto chosen = choose();
    if (!chosen) return std::unexpected(chosen.error());
    return {};
  }

  // Chooses again instead of relying on an earlier ready(), so a sender that has stopped being
  // ready is passed over. An error from press itself goes back to the caller; the next sender is
  // not tried.
  std::expected<void, std::string> press(std::span<const KeySym> chord) override {
    auto chosen = choose();
    if (!chosen) return std::unexpected(chosen.error());
    return (*chosen)->press(chord);
  }

  std::string_view name() const override { return "the first ready key sender"; }

 private:
  // Asks the senders in the order given and stops at the first that is ready. The pointer returned
  // belongs to senders_, which is not changed after construction, so it is valid as long as this
  // object.
  std::expected<KeySender*, std::string> choose() {
    std::string reasons;
    for (auto& sender : senders_) {
      auto ready = sender->ready();
      if (ready) {
        // The mutex guards last_ alone; the line is logged for the first choice and whenever the
        // choice changes, not at each paste.
        std::lock_guard lock(mutex_);
        if (sender.get() != last_) log::line("PASTE", "Paste keys through {}", sender->name());
        last_ = sender.get();
        return sender.get();
      }
      // Two senders that fail give "first: its reason; second: its reason", used only if no later
      // one is ready.
      reasons += (reasons.empty() ? "" : "; ") + std::string(sender->name()) + ": " + ready.error();
    }
    // With no senders the loop collects nothing, and the error would be blank.
    if (senders_.empty()) reasons = "this desktop offers no way to send keys";
    return std::unexpected(reasons);
  }

  std::vector<std::unique_ptr<KeySender>> senders_;
  std::mutex mutex_;
  KeySender* last_ = nullptr;
};

class MissingClipboard final : public ClipboardOwner {
 public:
  explicit MissingClipboard(std::string reason) : reason_(std::move(reason)) {}
  std::expected<void, std::string> set_text(std::string_view, Selection) override {
    return std::unexpected("The clipboard could not be set: " + reason_);
  }

 private:
  std::string reason_;
};

// A string_view must not be built from null, so an unset variable becomes empty. The view points
// into the environment: copy it or test it at once.
std::string_view env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The desktop's sending routes, in their order, each where it can be made.
std::vector<std::unique_ptr<KeySender>> make_key_senders(const WaylandPasteEnvironment& environment,
                                                         const std::shared_ptr<WaylandConnection>& wayland) {
  std::vector<std::unique_ptr<KeySender>> senders;
  for (const KeyRoute route : key_routes({SessionKind::wayland, environment.desktop}).sending) {
    switch (route) {
      case KeyRoute::uinput:
        // Made even without a connection; the keymap callback then gives an empty text. The lambda
        // shares ownership of the connection.
        senders.push_back(
            make_uinput_keys(environment.uinput, [wayland] { return wayland ? wayland->keymap() : std::string(); }));
        break;
      case KeyRoute::virtual_keyboard:
        // This route works through the compositor itself, so it needs both the connection and the
        // protocol.
        if (wayland && wayland->has_virtual_keyboard()) senders.push_back(make_wlr_virtual_keyboard(wayland));
        break;
      case KeyRoute::remote_desktop_portal:
        senders.push_back(make_remote_desktop_keys(environment.restore_token));
        break;
      default: break;
    }
  }
  return senders;
}

}  // namespace

WaylandPasteEnvironment read_wayland_paste_environment(Desktop desktop) {
  WaylandPasteEnvironment environment;
  environment.desktop = desktop;
  // A DISPLAY that is set but empty counts as no X display.
  environment.x_display = !env_or_empty("DISPLAY").empty();
  environment.sway_socket = env_or_empty("SWAYSOCK");
  // Without a home of the user's own, no permission is kept (never in a shared folder).
  if (auto state = files::user_state_folder()) environment.restore_token = *state / "remote-desktop-token";
  return environment;
}

std::unique_ptr<KeySender> make_first_ready_keys(std::vector<std::unique_ptr<KeySender>> senders) {
  return std::make_unique<FirstReadyKeys>(std::move(senders));
}

std::unique_ptr<ClipboardOwner> make_missing_clipboard(std::string reason) {
  return std::make_unique<MissingClipboard>(std::move(reason));
}

std::shared_ptr<PasteTarget> make_wayland_paste_target(const WaylandPasteEnvironment& environment) {
  // Stays null when the connection fails, so each later use has to test it or, like the uinput
  // callback, cope with null.
  std::shared_ptr<WaylandConnection> wayland;
  if (auto connected = WaylandConnection::create())
    wayland = *connected;
  else
    log::line("PASTE", "No Wayland connection for the paste: {}", connected.error());
  const bool gnome = environment.desktop == Desktop::gnome;
  // Worked through: GNOME with an X display takes the X selection even if data control is there;
  // GNOME without one takes data control if offered; other desktops prefer data control and fall
  // back to X.
  const bool data_control = wayland && wayland->has_data_control();

  PasteParts parts;
  // On GNOME the X selection goes first where there is one: mutter offers no data control.
  if (data_control && (!gnome || !environment.x_display)) {
    parts.clipboard = make_wlr_data_control_clipboard(wayland);
    log::line("PASTE", "Clipboard through wlr-data-control");
  } else if (environment.x_display) {
    parts.clipboard = make_x11_selection_clipboard();
    log::line("PASTE", "Clipboard through the X selection (XWayland)");
  } else {
    parts.clipboard = make_missing_clipboard("the compositor offers no clipboard to set from outside");
    log::line("PASTE", "No clipboard to paste through: no data control and no XWayland");
  }

  parts.keys = make_first_ready_keys(make_key_senders(environment, wayland));

  // Made even when sway is asked for the focus, since the sway reader passes held_modifiers() on
  // to it.
  auto x_focus = environment.x_display ? make_xwayland_focus() : make_hidden_focus();
  if (!environment.sway_socket.empty())
    parts.focus = make_sway_focus(environment.sway_socket, std::move(x_focus));
  else
    parts.focus = std::move(x_focus);
  return combine_paste_parts(std::move(parts));
}

}  // namespace parlix::platform

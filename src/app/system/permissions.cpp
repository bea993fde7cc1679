#include "app/system/permissions.h"

#include "base/log.h"

namespace parlix::permissions {
namespace {

using platform::SettingsPane;

constexpr std::string_view kNoSoundSettings =
    "Cannot open the sound settings: no settings application is installed";
constexpr std::string_view kNoKeyboardSettings =
    "Cannot open the keyboard settings: no settings application is installed";

std::string_view permission_text(Permission p) {
  switch (p) {
    case Permission::microphone: return "microphone";
    case Permission::accessibility: return "accessibility";
    case Permission::screen_recording: return "screen_recording";
  }
  return "unknown";
}

}  // namespace

std::string_view code(State state) {
  switch (state) {
    case State::not_determined: return "notdetermined";
    case State::granted: return "granted";
    case State::denied: return "denied";
  }
  return "notdetermined";
}

std::string_view log_name(State state) {
  switch (state) {
    case State::not_determined: return "NotDetermined";
    case State::granted: return "Granted";
    case State::denied: return "Denied";
  }
  return "NotDetermined";
}

std::optional<Permission> permission_named(std::string_view name) {
  for (const Permission p : {Permission::microphone, Permission::accessibility, Permission::screen_recording})
    if (permission_text(p) == name) return p;
  return std::nullopt;
}

json::Json to_json(const PermissionSnapshot& s) {
  json::Json out = json::Json::object();
  out["accessibility"] = code(s.accessibility);
  out["microphone"] = code(s.microphone);
  out["screen_recording"] = code(s.screen_recording);
  return out;
}

Permissions::Permissions(std::shared_ptr<platform::PermissionProbe> probe,
                         std::shared_ptr<platform::DesktopSettings> settings)
    : probe_(std::move(probe)), settings_(std::move(settings)) {}

PermissionSnapshot Permissions::snapshot() const {
  PermissionSnapshot s;
  // Without the X extensions nothing has been refused: the session simply cannot do it.
  s.accessibility = probe_->keyboard_control() ? State::granted : State::not_determined;
  s.microphone = probe_->microphone() ? State::granted : State::denied;
  s.screen_recording = probe_->system_audio() ? State::granted : State::not_determined;
  std::lock_guard lock(logged_mutex_);
  if (logged_ != s) {
    logged_ = s;
    log::line("PERMS", "accessibility={} microphone={} screen_recording={}", log_name(s.accessibility),
              log_name(s.microphone), log_name(s.screen_recording));
  }
  return s;
}

std::expected<void, std::string> Permissions::request(Permission permission) const {
  switch (permission) {
    case Permission::microphone: {
      const bool present = probe_->microphone();
      log::line("PERMS", "sound input source present = {}", present);
      if (present || settings_->open(SettingsPane::sound)) return {};
      return std::unexpected(
          std::string(kNoSoundSettings) + "; connect a microphone and check it in your desktop's sound settings");
    }
    case Permission::accessibility:
      // Opened every time, as the user asked to look; only a missing facility needs the text.
      if (settings_->open(SettingsPane::keyboard) || probe_->keyboard_control()) return {};
      return std::unexpected(std::string(kNoKeyboardSettings) +
                             "; hotkeys and pasting need an X11 session with the XTest and XInput 2 extensions");
    case Permission::screen_recording:
      if (probe_->system_audio() || settings_->open(SettingsPane::sound)) return {};
      return std::unexpected(std::string(kNoSoundSettings) +
                             "; system audio needs a default output device with a monitor in PulseAudio");
  }
  return {};
}

std::expected<PermissionSnapshot, std::string> Permissions::request_permission(std::string_view name) const {
  if (const auto p = permission_named(name)) {
    if (auto requested = request(*p); !requested) {
      log::line("PERMS", "{}", requested.error());
      return std::unexpected(std::move(requested.error()));
    }
  }
  return snapshot();
}

std::expected<PermissionSnapshot, std::string> Permissions::fix(std::string_view name) const {
  if (!permission_named(name)) return snapshot();
  log::line("PERMS", "nothing to reset for {}; asking again", name);
  return request_permission(name);
}

PermissionSnapshot Permissions::fix_all() const {
  log::line("PERMS", "nothing to reset: permissions follow the desktop's devices and extensions");
  return snapshot();
}

}  // namespace parlix::permissions

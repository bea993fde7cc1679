/*
 * Turns the probe's answers about keys and sound into three permission states and a keyboard
 * report with remedies. A snapshot asks the questions within the time bound, lets keyboard_access
 * work out the remedies, and derives the accessibility state from them. Requests open a settings
 * pane or explain in an error what is missing; the calls by name then end in a snapshot unless the
 * request failed. The snapshot logged last is the one thing remembered here between calls, under
 * its own mutex.
 */
#include "app/system/permissions.h"

#include "base/log.h"
#include "recording/hotkeys.h"

namespace parlix::permissions {
namespace {

using platform::SettingsPane;

constexpr std::string_view kNoSoundSettings = "Cannot open the sound settings: no settings application is installed";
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
  // Searches by the same texts permission_text gives, so names are spelled in one place. A new
  // permission must also join this list, or its name stays unknown.
  for (const Permission p : {Permission::microphone, Permission::accessibility, Permission::screen_recording})
    if (permission_text(p) == name) return p;
  return std::nullopt;
}

std::string_view code(Remedy remedy) {
  switch (remedy) {
    case Remedy::x11_extensions: return "x11_extensions";
    case Remedy::input_group: return "input_group";
    case Remedy::uinput_rule: return "uinput_rule";
    case Remedy::desktop_shortcut: return "desktop_shortcut";
    case Remedy::hotkey_with_key: return "hotkey_with_key";
  }
  return "desktop_shortcut";
}

PushToTalkChord push_to_talk_chord(std::string_view hotkey) {
  const auto parsed = hotkeys::parse_hotkey(hotkey);
  // An empty or unparsable text gives with_key, as does a lone key; modifiers_only needs a
  // successful parse, no key and at least one modifier.
  return parsed && !parsed->key && parsed->modifiers.any() ? PushToTalkChord::modifiers_only
                                                           : PushToTalkChord::with_key;
}

KeyboardAccess keyboard_access(platform::DesktopSession session, platform::KeyRoute reading, platform::KeyRoute sending,
                               PushToTalkChord push_to_talk) {
  using platform::KeyRoute;
  KeyboardAccess a{session, reading, sending, {}};
  if (session.kind == platform::SessionKind::x11) {
    // One remedy covers both directions, so it is added once even when reading and sending are
    // both missing. The push-to-talk chord plays no part on X11.
    if (reading == KeyRoute::none || sending == KeyRoute::none) a.remedies.push_back(Remedy::x11_extensions);
    return a;
  }
  // Either lets the hotkeys arrive: the kernel's keyboards, or the desktop's own shortcuts.
  if (reading == KeyRoute::none) {
    // The order of insertion is the order the page receives. With neither reading nor sending, the
    // list is input_group, desktop_shortcut, uinput_rule.
    a.remedies.push_back(Remedy::input_group);
    a.remedies.push_back(Remedy::desktop_shortcut);
  } else if (reading == KeyRoute::global_shortcuts_portal && push_to_talk == PushToTalkChord::modifiers_only) {
    // The portal is there, but push-to-talk cannot be bound through it.
    a.remedies.push_back(Remedy::hotkey_with_key);
    a.remedies.push_back(Remedy::input_group);
  }
  // Checked apart from reading, since keys may arrive while none can be sent.
  if (sending == KeyRoute::none) a.remedies.push_back(Remedy::uinput_rule);
  return a;
}

json::Json to_json(const PermissionSnapshot& s) {
  json::Json out = json::Json::object();
  out["accessibility"] = code(s.accessibility);
  out["microphone"] = code(s.microphone);
  out["screen_recording"] = code(s.screen_recording);
  json::Json remedies = json::Json::array();
  for (const Remedy r : s.keyboard.remedies) remedies.push_back(code(r));
  out["keyboard"] = {
      {"session", platform::session_kind_code(s.keyboard.session.kind)},
      {"desktop", platform::desktop_code(s.keyboard.session.desktop)},
      {"read", platform::key_route_code(s.keyboard.reading)},
      {"send", platform::key_route_code(s.keyboard.sending)},
      {"remedies", std::move(remedies)},
  };
  return out;
}

// Members are initialised in the order the class declares them, probe_ before questions_, so the
// probe is copied before it is moved from. Declaring questions_ first would leave probe_ null.
Permissions::Permissions(std::shared_ptr<platform::PermissionProbe> probe,
                         std::shared_ptr<platform::DesktopSettings> settings, std::chrono::milliseconds probe_bound,
                         PushToTalkHotkey push_to_talk)
    : probe_(probe),
      settings_(std::move(settings)),
      push_to_talk_(std::move(push_to_talk)),
      questions_(std::move(probe)),
      probe_bound_(probe_bound) {}

KeyboardAccess Permissions::keyboard(const ProbeAnswers& a) const {
  // Only the portal's answer depends on the hotkey: the settings are read for it alone.
  const PushToTalkChord chord = a.reading == platform::KeyRoute::global_shortcuts_portal && push_to_talk_
                                    ? push_to_talk_chord(push_to_talk_())
                                    : PushToTalkChord::with_key;
  return keyboard_access(probe_->session(), a.reading, a.sending, chord);
}

PermissionSnapshot Permissions::snapshot() const {
  const ProbeAnswers a = questions_.ask(probe_bound_);
  PermissionSnapshot s;
  s.keyboard = keyboard(a);
  // Keys that cannot be read or sent have not been refused: the session cannot do it yet.
  s.accessibility = s.keyboard.remedies.empty() ? State::granted : State::not_determined;
  s.microphone = a.microphone ? State::granted : State::denied;
  s.screen_recording = a.system_audio ? State::granted : State::not_determined;
  // Taken after the probe has answered, so a slow facility does not keep other callers waiting for
  // the mutex. Comparing and storing under one lock makes simultaneous snapshots log the same
  // change once.
  std::lock_guard lock(logged_mutex_);
  // An empty logged_ differs from every snapshot, so the first one writes both lines; later ones
  // write only the line whose part changed.
  if (logged_ != s) {
    if (!logged_ || logged_->keyboard != s.keyboard)
      log::line("PERMS", "{} session: keys read through {}, sent through {}",
                platform::session_kind_code(s.keyboard.session.kind), platform::key_route_code(s.keyboard.reading),
                platform::key_route_code(s.keyboard.sending));
    if (!logged_ || logged_->accessibility != s.accessibility || logged_->microphone != s.microphone ||
        logged_->screen_recording != s.screen_recording)
      log::line("PERMS", "accessibility={} microphone={} screen_recording={}", log_name(s.accessibility),
                log_name(s.microphone), log_name(s.screen_recording));
    logged_ = s;
  }
  return s;
}

std::expected<void, std::string> Permissions::request(Permission permission) const {
  switch (permission) {
    case Permission::microphone: {
      // Asked directly on the caller's thread, so this waits for a fresh answer instead of
      // settling for the last one after the bound.
      const bool present = probe_->microphone();
      log::line("PERMS", "sound input source present = {}", present);
      // The settings are opened only when no source is present; the error is left for when that
      // fails too.
      if (present || settings_->open(SettingsPane::sound)) return {};
      return std::unexpected(std::string(kNoSoundSettings) +
                             "; connect a microphone and check it in your desktop's sound settings");
    }
    case Permission::accessibility: {
      // Opened every time, as the user asked to look (the desktop's own shortcuts are set
      // there); only a missing facility needs the text.
      if (settings_->open(SettingsPane::keyboard)) return {};
      // Reached only when no settings could be opened. If the keys turn out to work, the user has
      // nothing to do and the request succeeds.
      const ProbeAnswers a = questions_.ask(probe_bound_);
      const KeyboardAccess keys = keyboard(a);
      if (keys.remedies.empty()) return {};
      if (keys.session.kind == platform::SessionKind::x11)
        return std::unexpected(std::string(kNoKeyboardSettings) +
                               "; hotkeys and pasting need an X11 session with the XTest and XInput 2 extensions");
      return std::unexpected(std::string(kNoKeyboardSettings) +
                             "; see the permissions in Parlix's settings for what the hotkeys and pasting need");
    }
    case Permission::screen_recording:
      if (probe_->system_audio() || settings_->open(SettingsPane::sound)) return {};
      return std::unexpected(std::string(kNoSoundSettings) +
                             "; system audio needs a default output device with a monitor in PulseAudio");
  }
  return {};
}

std::expected<PermissionSnapshot, std::string> Permissions::request_permission(std::string_view name) const {
  // An unknown name is not an error: it skips the request and still gets a snapshot.
  if (const auto p = permission_named(name)) {
    if (auto requested = request(*p); !requested) {
      log::line("PERMS", "{}", requested.error());
      return std::unexpected(std::move(requested.error()));
    }
  }
  return snapshot();
}

std::expected<PermissionSnapshot, std::string> Permissions::fix(std::string_view name) const {
  // Unknown names leave before the log line, so the log speaks of real permissions only.
  if (!permission_named(name)) return snapshot();
  log::line("PERMS", "nothing to reset for {}; asking again", name);
  return request_permission(name);
}

PermissionSnapshot Permissions::fix_all() const {
  log::line("PERMS", "nothing to reset: permissions follow the desktop's devices and extensions");
  return snapshot();
}

}  // namespace parlix::permissions

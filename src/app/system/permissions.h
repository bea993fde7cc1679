#pragma once
// The three privacy permissions as the page sees them. On this desktop nothing is granted or
// refused per application: each permission stands for a facility, probed afresh at every call
// (accessibility: the hotkeys' keys can be read and the paste keys sent, in the session at hand;
// microphone: a sound input; screen recording: the monitor of the default output). A request
// opens the desktop's settings where the user can act, and there is nothing to reset. What is
// missing of the keyboard comes with the remedies the page explains.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/system/probe_questions.h"
#include "base/json.h"
#include "platform/desktop_settings.h"
#include "platform/permission_probe.h"

namespace parlix::permissions {

enum class State { not_determined, granted, denied };

// "notdetermined", "granted", "denied": the page's form.
std::string_view code(State state);
// NotDetermined, Granted, Denied: the log's form.
std::string_view log_name(State state);

enum class Permission { microphone, accessibility, screen_recording };

// "microphone", "accessibility", "screen_recording", matched exactly.
std::optional<Permission> permission_named(std::string_view name);

// What the user can do about keys that cannot be read or sent.
enum class Remedy {
  x11_extensions,    // an X11 server with XTest and XInput 2
  input_group,       // `sudo adduser $USER input`, then log in again
  uinput_rule,       // the udev rule that gives the session's user /dev/uinput
  desktop_shortcut,  // the desktop's own shortcuts running `parlix --toggle-recording` …
  hotkey_with_key,   // push-to-talk on a chord with a key (Super+Alt+Space): the shortcut portal
                     // binds no chord of modifiers alone
};

// "x11_extensions", "input_group", "uinput_rule", "desktop_shortcut", "hotkey_with_key".
std::string_view code(Remedy remedy);

// The keyboard behind "accessibility": the session, how keys are read and sent, and the
// remedies for what is missing (none when both work).
struct KeyboardAccess {
  platform::DesktopSession session;
  platform::KeyRoute reading = platform::KeyRoute::none;
  platform::KeyRoute sending = platform::KeyRoute::none;
  std::vector<Remedy> remedies;
  bool operator==(const KeyboardAccess&) const = default;
};

// Whether the user's push-to-talk hotkey has a key besides its modifiers.
enum class PushToTalkChord { with_key, modifiers_only };

// Keys read through the shortcut portal count only for a push-to-talk with a key: a chord of
// modifiers alone cannot be bound there and would never arrive.
KeyboardAccess keyboard_access(platform::DesktopSession session, platform::KeyRoute reading, platform::KeyRoute sending,
                               PushToTalkChord push_to_talk = PushToTalkChord::with_key);

// The chord of a hotkey text ("Cmd+Option" has modifiers only); a text that does not parse is
// taken as the with-key kind, since nothing of it would be bound anyway.
PushToTalkChord push_to_talk_chord(std::string_view hotkey);

struct PermissionSnapshot {
  State accessibility = State::not_determined;
  State microphone = State::not_determined;
  State screen_recording = State::not_determined;
  KeyboardAccess keyboard;
  bool operator==(const PermissionSnapshot&) const = default;
};

// {"accessibility":…,"microphone":…,"screen_recording":…}, in that order, then "keyboard":
// {"session": "x11"|"wayland", "desktop": "gnome"|…, "read": route, "send": route,
// "remedies": [remedy, …]}.
json::Json to_json(const PermissionSnapshot& snapshot);

class Permissions {
 public:
  // The saved push-to-talk hotkey's text, asked at each snapshot.
  using PushToTalkHotkey = std::function<std::string()>;

  // A snapshot waits at most `probe_bound` for the probe (see ProbeQuestions).
  Permissions(std::shared_ptr<platform::PermissionProbe> probe, std::shared_ptr<platform::DesktopSettings> settings,
              std::chrono::milliseconds probe_bound = kProbeBound, PushToTalkHotkey push_to_talk = {});

  // Logs the three states when they differ from those logged last (the views ask every
  // second and a half). Within the probe's bound, however many facilities are slow.
  PermissionSnapshot snapshot() const;

  // Each opens the desktop's settings where the user can act. The error says what to do when
  // the user must act but no settings application could be opened.
  std::expected<void, std::string> request(Permission permission) const;

  // The request of a known name (none for any other), then a snapshot.
  std::expected<PermissionSnapshot, std::string> request_permission(std::string_view name) const;
  // Nothing can be reset here: a known name is requested again; then a snapshot.
  std::expected<PermissionSnapshot, std::string> fix(std::string_view name) const;
  // Nothing to reset and nothing requested: a snapshot.
  PermissionSnapshot fix_all() const;

 private:
  std::shared_ptr<platform::PermissionProbe> probe_;
  KeyboardAccess keyboard(const ProbeAnswers& answers) const;

  std::shared_ptr<platform::DesktopSettings> settings_;
  PushToTalkHotkey push_to_talk_;
  ProbeQuestions questions_;
  std::chrono::milliseconds probe_bound_;
  mutable std::mutex logged_mutex_;
  mutable std::optional<PermissionSnapshot> logged_;
};

}  // namespace parlix::permissions

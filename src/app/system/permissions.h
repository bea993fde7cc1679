#pragma once
// The three privacy permissions as the page sees them. On this desktop nothing is granted or
// refused per application: each permission stands for a facility, probed afresh at every call
// (keyboard control: X11 with XTest and XInput 2; microphone: a sound input; screen recording:
// the monitor of the default output). A request opens the desktop's settings where the user can
// act, and there is nothing to reset.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

struct PermissionSnapshot {
  State accessibility = State::not_determined;
  State microphone = State::not_determined;
  State screen_recording = State::not_determined;
  bool operator==(const PermissionSnapshot&) const = default;
};

// {"accessibility":…,"microphone":…,"screen_recording":…}, in that order.
json::Json to_json(const PermissionSnapshot& snapshot);

class Permissions {
 public:
  Permissions(std::shared_ptr<platform::PermissionProbe> probe, std::shared_ptr<platform::DesktopSettings> settings);

  // Logs the three states when they differ from those logged last (the views ask every
  // second and a half).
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
  std::shared_ptr<platform::DesktopSettings> settings_;
  mutable std::mutex logged_mutex_;
  mutable std::optional<PermissionSnapshot> logged_;
};

}  // namespace parlix::permissions

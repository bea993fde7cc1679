#pragma once
// Opens the desktop's own settings where the user grants what the permissions stand for.
//
// Contract:
// - open starts the desktop's settings application at the pane and returns at once; it never
//   waits for the application.
// - False when no settings application for the pane is installed or none could be started.
namespace parlix::platform {

enum class SettingsPane { sound, keyboard };

class DesktopSettings {
 public:
  virtual ~DesktopSettings() = default;
  virtual bool open(SettingsPane pane) = 0;
};

}  // namespace parlix::platform

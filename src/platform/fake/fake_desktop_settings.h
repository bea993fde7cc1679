#pragma once
// DesktopSettings that remembers the panes it was asked to open and answers what the test set.
#include <mutex>
#include <vector>

#include "platform/desktop_settings.h"

namespace parlix::platform::fake {

class FakeDesktopSettings final : public DesktopSettings {
 public:
  bool open(SettingsPane pane) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(pane);
    return installed_;
  }
  // Whether a settings application is installed.
  void set_installed(bool installed) {
    std::lock_guard lock(mutex_);
    installed_ = installed;
  }
  std::vector<SettingsPane> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SettingsPane> opened_;
  bool installed_ = true;
};

}  // namespace parlix::platform::fake

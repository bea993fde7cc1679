#pragma once
// What the setup-step tests share: a shell surface without a desktop (no tray item, no window)
// and a wait on a condition another thread makes true.
#include <chrono>
#include <functional>
#include <thread>

#include "app/setup/setup_step.h"

namespace parlix::app::setup {

class DesktoplessSurface final : public ShellSurface {
 public:
  std::shared_ptr<tray::TrayItem> create_tray_item(std::function<void(std::string_view)>) override { return nullptr; }
  void set_window_icon(std::span<const unsigned char>) override {}
  void show_main() override {}
  void quit() override {}
  bool main_window_focused() const override { return false; }
};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace parlix::app::setup

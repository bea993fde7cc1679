#pragma once
// What the setup-step tests share: a shell surface without a desktop (no tray item, no window)
// and a wait on a condition another thread makes true.
#include "app/setup/setup_step.h"
#include "support/eventually.h"

namespace parlix::app::setup {

class DesktoplessSurface final : public ShellSurface {
 public:
  std::shared_ptr<tray::TrayItem> create_tray_item(std::function<void(std::string_view)>) override { return nullptr; }
  void set_window_icon(std::span<const unsigned char>) override {}
  void show_main() override {}
  void quit() override {}
  bool main_window_focused() const override { return false; }
};

using testing::eventually;

}  // namespace parlix::app::setup

#pragma once
// The setup step's view of the GTK shell: the app-indicator tray item, the default window icon,
// showing `main` and the real quit. Main thread only, except main_window_focused().
#include "app/gtk/shell.h"
#include "app/setup/setup_step.h"

namespace parlix::app::gtk {

class GtkShellSurface final : public setup::ShellSurface {
 public:
  explicit GtkShellSurface(Shell& shell) : shell_(shell) {}

  std::shared_ptr<tray::TrayItem> create_tray_item(std::function<void(std::string_view id)> on_choice) override;
  void set_window_icon(std::span<const unsigned char> png) override;
  void show_main() override;
  void quit() override;
  bool main_window_focused() const override;
  bool main_window_seen() const override;

 private:
  Shell& shell_;
};

}  // namespace parlix::app::gtk

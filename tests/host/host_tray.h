#pragma once
// The test host's tray item: keeps what the core last set (menu, title, tooltip) for a test to
// read, and presses a menu item for it as a click on the desktop's tray would.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/main_thread.h"
#include "app/tray/tray_controller.h"
#include "base/json.h"

namespace parlix::test_host {

class HostTray final : public tray::TrayItem {
 public:
  explicit HostTray(app::MainThread& main_thread) : main_thread_(main_thread) {}

  // The shell's choice handler (set once, when the setup step creates the item).
  void on_choice(std::function<void(std::string_view)> handler);

  void set_menu(const std::vector<tray::MenuEntry>& entries) override;
  void set_title(std::string_view title) override;
  void set_tooltip(std::string_view tooltip) override;
  void set_icon(const tray::IconImage&) override {}

  // {"title", "tooltip", "menu": [{"id", "label", "enabled"} or {"separator": true}]}
  json::Json state() const;
  // Chooses the enabled item with that id, on the main thread; false when there is none.
  bool press(std::string_view id);

 private:
  app::MainThread& main_thread_;
  mutable std::mutex mutex_;
  std::function<void(std::string_view)> handler_;
  std::vector<tray::MenuEntry> menu_;
  std::string title_;
  std::string tooltip_;
};

}  // namespace parlix::test_host

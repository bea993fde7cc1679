#pragma once
// What the setup-step tests share: a shell surface without a desktop (no tray item, no window)
// and a wait on a condition another thread makes true.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/setup/setup_step.h"
#include "base/json_text.h"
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

// A command through the dispatcher, as the page calls it; an error when no answer came in time.
inline CommandResult call_command(CommandDispatcher& dispatcher, const std::string& name, json::Json args,
                                  std::chrono::seconds limit) {
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto future = answer->get_future();
  dispatcher.invoke(CommandArgs(name, std::move(args)), [answer](CommandResult r) { answer->set_value(std::move(r)); });
  if (future.wait_for(limit) != std::future_status::ready) return std::unexpected("no answer to " + name);
  // A list the command joined from kept texts, as the page reads it.
  auto result = future.get();
  if (result) *result = json::unraw(std::move(*result));
  return result;
}

}  // namespace parlix::app::setup

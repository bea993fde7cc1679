/*
 * Keeps the latest tray contents behind one mutex, so state can read them while the core sets
 * them. A press is checked against the stored menu, then posted to the main thread; true means
 * posted, not handled.
 */
#include "host_tray.h"

namespace parlix::test_host {

void HostTray::on_choice(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HostTray::set_menu(const std::vector<tray::MenuEntry>& entries) {
  std::lock_guard lock(mutex_);
  menu_ = entries;
}

void HostTray::set_title(std::string_view title) {
  std::lock_guard lock(mutex_);
  title_ = title;
}

void HostTray::set_tooltip(std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  tooltip_ = tooltip;
}

json::Json HostTray::state() const {
  std::lock_guard lock(mutex_);
  json::Json menu = json::Json::array();
  for (const auto& entry : menu_) {
    if (entry.kind == tray::MenuEntry::Kind::separator) {
      menu.push_back({{"separator", true}});
    } else {
      menu.push_back({{"id", entry.id}, {"label", entry.label}, {"enabled", entry.enabled}});
    }
  }
  return {{"title", title_}, {"tooltip", tooltip_}, {"menu", std::move(menu)}};
}

bool HostTray::press(std::string_view id) {
  std::lock_guard lock(mutex_);
  bool offered = false;
  for (const auto& entry : menu_)
    offered = offered || (entry.kind == tray::MenuEntry::Kind::item && entry.id == id && entry.enabled);
  if (!offered || !handler_) return false;
  // The task owns copies of the handler and id, as the caller's view may be gone when it runs.
  // Calling the handler here would hold mutex_, and a handler that sets the menu would deadlock.
  main_thread_.post([handler = handler_, id = std::string(id)] { handler(id); });
  return true;
}

}  // namespace parlix::test_host

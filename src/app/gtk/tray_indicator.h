#pragma once
// The tray item on the desktop's StatusNotifier host (libayatana-appindicator). Main thread
// only. The item follows the host's watcher on the session bus: without one there is no icon
// (one log line), and the icon, with the menu, title and tooltip last set, appears when a
// watcher does, at start or later, and again after the panel restarts.
#include <functional>
#include <memory>
#include <string_view>

#include "app/tray/tray_controller.h"

namespace parlix::app::gtk {

// Called on the main thread with the id of the chosen menu item.
using TrayMenuHandler = std::function<void(std::string_view id)>;

std::shared_ptr<tray::TrayItem> create_tray_indicator(TrayMenuHandler on_choice);

}  // namespace parlix::app::gtk

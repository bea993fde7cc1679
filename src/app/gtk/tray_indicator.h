#pragma once
// The tray item on the desktop's StatusNotifier host (libayatana-appindicator). Main thread
// only. Without a host on the session bus there is no tray: create() logs one line and returns
// null, and the rest of the application runs without it.
#include <functional>
#include <memory>
#include <string_view>

#include "app/tray/tray_controller.h"

namespace parlix::app::gtk {

// Called on the main thread with the id of the chosen menu item.
using TrayMenuHandler = std::function<void(std::string_view id)>;

std::shared_ptr<tray::TrayItem> create_tray_indicator(TrayMenuHandler on_choice);

}  // namespace parlix::app::gtk

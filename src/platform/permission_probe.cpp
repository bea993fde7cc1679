/*
 * Gives each key route a string literal, so the returned view stays valid for good.
 */
#include "platform/permission_probe.h"

namespace parlix::platform {

std::string_view key_route_code(KeyRoute route) {
  switch (route) {
    case KeyRoute::none: return "none";
    case KeyRoute::x11: return "x11";
    case KeyRoute::input_devices: return "input_devices";
    case KeyRoute::global_shortcuts_portal: return "global_shortcuts_portal";
    case KeyRoute::uinput: return "uinput";
    case KeyRoute::virtual_keyboard: return "virtual_keyboard";
    case KeyRoute::remote_desktop_portal: return "remote_desktop_portal";
  }
  // Reached only by a value outside the enumerators, which then reads as no route.
  return "none";
}

}  // namespace parlix::platform

#pragma once
// Whether the key facilities of a Wayland session are there, each asked afresh: the kernel's
// keyboards, /dev/uinput, a compositor's protocol, a desktop portal's interface. Quiet: the
// answers are for the permission probe, which logs what it chose.
#include <filesystem>
#include <functional>
#include <string_view>

namespace parlix::platform {

// A keyboard among the `event*` devices of `folder` opens for reading. Parlix's own virtual
// keyboard does not count; a FIFO (the tests' stand-in for a device, read as the keyboard
// reader reads one) counts when it opens.
bool keyboard_readable(const std::filesystem::path& folder);

// `device` opens for writing.
bool device_writable(const std::filesystem::path& device);

// The compositor of WAYLAND_DISPLAY announces the global `interface`
// ("zwp_virtual_keyboard_manager_v1"); false without a compositor.
bool compositor_offers(std::string_view interface);

// The desktop portal on the session bus has the interface `interface`
// ("org.freedesktop.portal.RemoteDesktop"): its "version" property answers within `timeout_ms`.
bool portal_offers(std::string_view interface, int timeout_ms = 2000);

// Where the permission probe looks, and how it asks; the defaults are the system's.
struct KeyFacilities {
  std::filesystem::path input_folder = "/dev/input";
  std::filesystem::path uinput_device = "/dev/uinput";
  std::function<bool(std::string_view)> compositor_offers = &platform::compositor_offers;
  std::function<bool(std::string_view)> portal_offers = [](std::string_view i) { return platform::portal_offers(i); };
};

}  // namespace parlix::platform

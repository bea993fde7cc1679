#pragma once
// The probes of the privacy permissions on a Linux desktop with PulseAudio, for the session at
// hand. The keys are read and sent through the first route of the session's (key_routes.h)
// that is there: X11, the display with XInput 2 and XTest; Wayland, a keyboard under the input
// folder that opens or the GlobalShortcuts portal for reading, and for sending a writable
// /dev/uinput, the virtual-keyboard protocol or the RemoteDesktop portal.
#include <memory>

#include "platform/linux/key_facilities.h"
#include "platform/permission_probe.h"

namespace parlix::platform {

namespace pulse {
class Context;
}

// The sound server is asked on `pulse`, the process's one connection.
std::shared_ptr<PermissionProbe> make_desktop_permission_probe(std::shared_ptr<pulse::Context> pulse,
                                                               DesktopSession session = {}, KeyFacilities keys = {});

// Logs once how keys are read and sent (key_reading, key_sending), on a thread of its own: a
// desktop portal that does not answer holds each answer for its timeout, and the start-up waits
// for none of them. The permissions view asks the probe afresh, so it shows the same answers.
void log_key_routes_in_background(std::shared_ptr<PermissionProbe> probe);

}  // namespace parlix::platform

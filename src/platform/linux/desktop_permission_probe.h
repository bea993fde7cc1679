#pragma once
// The probes of the privacy permissions on an X11 desktop with PulseAudio.
#include <memory>

#include "platform/permission_probe.h"

namespace parlix::platform {

std::shared_ptr<PermissionProbe> make_desktop_permission_probe();

}  // namespace parlix::platform

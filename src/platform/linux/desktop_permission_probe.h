#pragma once
// The probes of the privacy permissions on an X11 desktop with PulseAudio.
#include <memory>

#include "platform/permission_probe.h"

namespace parlix::platform {

namespace pulse {
class Context;
}

// The sound server is asked on `pulse`, the process's one connection.
std::shared_ptr<PermissionProbe> make_desktop_permission_probe(std::shared_ptr<pulse::Context> pulse);

}  // namespace parlix::platform

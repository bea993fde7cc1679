#pragma once
// The running process on Linux: /proc/self/exe and execv.
#include <memory>

#include "platform/process_control.h"

namespace parlix::platform {

std::shared_ptr<ProcessControl> make_exec_process_control();

}  // namespace parlix::platform

#pragma once
// The running process on Linux: /proc/self/exe and execv.
#include <chrono>
#include <memory>

#include "platform/process_control.h"

namespace parlix::platform {

std::shared_ptr<ProcessControl> make_exec_process_control();

// Waits up to `limit` for this process's children (the web view's helper processes) to end,
// collecting each. An exec keeps the process id, so a child left uncollected would stay a
// zombie of the new image for its whole run. Returns the number of children collected.
int reap_children(std::chrono::milliseconds limit);

}  // namespace parlix::platform

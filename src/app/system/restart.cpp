/*
 * Holds the two halves of a restart: a request that ends the run loop once, and the replacement of
 * the process by its own executable.
 */
#include "app/system/restart.h"

#include <fmt/format.h>

#include "base/log.h"

namespace parlix::restart {

Restart::Restart(std::function<void()> end_run_loop) : end_run_loop_(std::move(end_run_loop)) {}

void Restart::request() {
  // exchange returns the old value, so among simultaneous callers exactly one goes on to end the
  // loop.
  if (requested_.exchange(true)) return;
  log::line("STARTUP", "restart requested");
  if (end_run_loop_) end_run_loop_();
}

std::string replace_process(platform::ProcessControl& process, const std::vector<std::string>& arguments) {
  const auto executable = process.executable();
  if (!executable) return "Cannot resolve executable path";
  log::line("STARTUP", "restarting {}", executable->string());
  std::string error = process.replace(*executable, arguments);
  log::line("STARTUP", "restart failed: {}", error);
  return error;
}

}  // namespace parlix::restart

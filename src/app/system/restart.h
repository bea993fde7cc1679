#pragma once
// Restarting the application: the request ends the run loop through the shell's ordinary
// shutdown (which finishes a running meeting recording), and start-up, once the loop has
// released the single-instance name, starts the same executable with the same arguments in
// place of this process.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_control.h"

namespace parlix::restart {

class Restart {
 public:
  // end_run_loop asks the shell to end its run loop for real; it may be called on any thread.
  explicit Restart(std::function<void()> end_run_loop);

  // From restart_app and process.restart; later requests change nothing.
  void request();
  bool requested() const { return requested_.load(); }

 private:
  std::function<void()> end_run_loop_;
  std::atomic<bool> requested_ = false;
};

// Starts the running executable anew with `arguments` in place of this process. Returns only
// when that failed, with the reason.
std::string replace_process(platform::ProcessControl& process, const std::vector<std::string>& arguments);

}  // namespace parlix::restart

#pragma once
// The diagnostic log: $XDG_STATE_HOME/Parlix/debug.log (default ~/.local/state/Parlix), or
// debug.log directly in the temporary folder when no home folder is known. Started anew at every
// start (the previous run's kept as debug.log.1) and made the process's standard error, so every
// log line of the run lands in it.
// Opened only by the primary instance, so a second launch never empties the running one's log.
#include <filesystem>
#include <optional>

namespace parlix::app {

// The folder the log goes into, from the environment.
std::filesystem::path diagnostic_log_folder();

// Creates the folder (0777 before the umask), renames a debug.log found there to debug.log.1,
// opens a new debug.log (0666 before the umask) onto `target_fd` and writes "[LOG] Logging to: <path>" there. Any
// failure leaves `target_fd` as it was and reports nothing; the path is returned on success.
std::optional<std::filesystem::path> open_diagnostic_log(int target_fd = 2);

}  // namespace parlix::app

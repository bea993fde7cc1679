#pragma once
// Runs a shell command line for a test and gives what it printed (standard output and error).
#include <string>

namespace parlix::testing {

// `status` is the wait status (0 when the command succeeded).
std::string shell_command(const std::string& command, int& status);
// For the commands whose output is all the test reads.
std::string shell_command(const std::string& command);

}  // namespace parlix::testing

/*
 * Reads a popen pipe to its end before pclose collects the wait status; the status stays -1 when
 * no pipe could be opened.
 */
#include "support/shell_command.h"

#include <cstdio>

namespace parlix::testing {

std::string shell_command(const std::string& command, int& status) {
  std::string out;
  status = -1;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    status = pclose(p);
  }
  return out;
}

std::string shell_command(const std::string& command) {
  int status = 0;
  return shell_command(command, status);
}

}  // namespace parlix::testing

/*
 * Takes a snapshot of /proc at each call, keeping only direct children of the calling process, so
 * a grandchild is left out.
 */
#pragma once
// The web engine's processes a benchmark started, found by their parent in /proc.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

inline std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, comm;
    // Stays 0 when the process ended before its status could be read, which matches no caller.
    pid_t parent = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) comm = line.substr(6);
      if (line.starts_with("PPid:")) parent = static_cast<pid_t>(std::stol(line.substr(6)));
    }
    // The kernel cuts a process name to 15 characters, so "WebKitWebProcess" loses its last
    // letter.
    if (parent == getpid() && comm.starts_with("WebKitWebProces")) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace bench

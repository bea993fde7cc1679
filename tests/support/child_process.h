#pragma once
// A program of the build started as a child process for a test: its standard output read line
// by line, its standard input held open (closing it is one way to ask a host to end), signals,
// and a wait for its exit. A child still running when the object goes is killed.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace parlix::testing {

class ChildProcess {
 public:
  // `program` names an executable by its path; `arguments` follow argv[0]. `environment` holds
  // "NAME=value" entries that replace or add to this process's variables in the child's only: a
  // test that set them on itself would change the environment under threads that read it.
  explicit ChildProcess(const std::string& program, const std::vector<std::string>& arguments = {},
                        const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of standard output without its newline; none at its end, or when no whole
  // line came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = kWaitBound);
  // Reads lines until one starts with `prefix` and returns it; none when the output ended first
  // or nothing more came within `limit`.
  std::optional<std::string> read_line_starting(const std::string& prefix,
                                                std::chrono::milliseconds limit = kWaitBound);
  // Writes the line and a newline to the child's standard input; false when it is closed.
  bool write_line(const std::string& line) const;
  void send_signal(int signal) const;
  // The exit status (128 + the signal for a child killed by one), or -1 when it still runs
  // after `limit`.
  int wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
};

// An executable built beside the running test program: "host/parlix_test_host", for example.
std::string built_program(const std::string& relative);

}  // namespace parlix::testing

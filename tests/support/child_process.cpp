/*
 * Starts a program with its standard input and output connected to pipes, so a test can exchange
 * lines with it, send it signals and collect its exit code. The constructor spawns the child and
 * keeps one end of each pipe; reads wait with poll() so that a silent child cannot block forever.
 * Once wait_exit() has reaped the child, exited_ stops the other methods from signalling a process
 * id the system may have given to another process.
 */
#include "support/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "support/eventually.h"

extern "C" char** environ;

namespace parlix::testing {

namespace {

// This process's environment with `overrides` in place of the variables they name.
std::vector<char*> child_environment(const std::vector<std::string>& overrides) {
  // The entries are borrowed pointers into environ and overrides, so both must stay unchanged
  // until the spawn is done.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto equals = entry.find('=');
    // The comparison includes the "=", so an override "HOME=/tmp" replaces "HOME=/root" but leaves
    // "HOMEDIR=/x" alone.
    const bool replaced = equals != std::string_view::npos && std::ranges::any_of(overrides, [&](const std::string& o) {
                            return o.starts_with(entry.substr(0, equals + 1));
                          });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& o : overrides) envp.push_back(const_cast<char*>(o.c_str()));
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
  int out[2], in[2];
  if (::pipe(out) != 0) return;
  if (::pipe(in) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  // The child must not keep the parent's ends. Holding the write end of its own input would keep
  // it from ever seeing end of file there.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = child_environment(environment);
  // posix_spawn does not search PATH, so the program must be given as a path. A pid of -1 makes
  // signalling and waiting do nothing.
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  // The parent closed its copies of the child's ends just above; with out[1] still open, reading
  // here would not reach end of file after the child exits.
  stdout_ = out[0];
  stdin_ = in[1];
}

// Closes the child's input, then kills and reaps it if wait_exit() has not done so, which leaves
// no zombie behind.
ChildProcess::~ChildProcess() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) ::close(stdout_);
}

bool ChildProcess::write_line(const std::string& line) const {
  const std::string whole = line + "\n";
  std::size_t done = 0;
  // A pipe may accept only part of the data, so the rest is sent in further writes.
  while (done < whole.size()) {
    const auto n = ::write(stdin_, whole.data() + done, whole.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one byte at a time, so nothing after the newline is taken and no buffer is needed between
// calls. The limit applies to each wait for a byte, not to the whole line.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  std::string line;
  char c;
  for (;;) {
    pollfd ready{stdout_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    const auto got = ::read(stdout_, &c, 1);
    // At end of file, a last line without a newline is still returned; with nothing collected the
    // result is nullopt.
    if (got != 1) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

std::optional<std::string> ChildProcess::read_line_starting(const std::string& prefix,
                                                            std::chrono::milliseconds limit) {
  // Lines that do not match are dropped, and the limit starts afresh for each line.
  while (auto line = read_line(limit))
    if (line->starts_with(prefix)) return line;
  return std::nullopt;
}

void ChildProcess::send_signal(int signal) const {
  if (pid_ > 0 && !exited_) ::kill(pid_, signal);
}

// Returns the exit code, or 128 plus the signal number, so SIGKILL gives 137. A child that never
// started or is still running at the limit gives -1.
int ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
  exited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Resolves against the directory of the running test binary, so the working directory does not
// matter.
std::string built_program(const std::string& relative) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / relative).string();
}

}  // namespace parlix::testing

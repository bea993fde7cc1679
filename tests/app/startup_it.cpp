// The shipped executable: its log, the second-launch hand-over and a real quit on SIGTERM.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace parlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern "C" char** environ;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t launch() {
  const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "parlix").string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// The exit status, or -1 when the process is still running after `limit`.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class StartupIt : public testing::TempHome {};

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the shipped executable with `arguments` and no display or session bus in its
// environment, its output captured in files below `folder`.
Finished run_without_desktop(const std::vector<std::string>& arguments, const fs::path& folder) {
  const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "parlix").string();
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
        entry.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      continue;
    env_text.emplace_back(entry);
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const fs::path out = folder / "stdout", err = folder / "stderr";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &files, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return {};
  Finished done;
  done.status = wait_exit(pid, 30s);
  if (done.status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  done.out = read_text(out);
  done.err = read_text(err);
  return done;
}

TEST_F(StartupIt, HelpAndVersionAnswerWithoutADesktopAndOtherArgumentsAreRefused) {
  const std::string usage_start = "Usage: parlix [OPTION]\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out_start;  // empty: nothing on standard output
    std::string err_start;  // empty: nothing on standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, usage_start, ""},
      {{"-h"}, 0, usage_start, ""},
      {{"--version"}, 0, "Parlix " PARLIX_VERSION "\n", ""},
      {{"--version", "--help"}, 0, "Parlix " PARLIX_VERSION "\n", ""},
      {{"--frobnicate"}, 2, "", "parlix: unknown option '--frobnicate'\n" + usage_start},
      {{"--help", "--frobnicate"}, 0, usage_start, ""},
      {{"--frobnicate", "--help"}, 2, "", "parlix: unknown option '--frobnicate'\n" + usage_start},
      {{"notes.txt"}, 2, "", "parlix: unexpected argument 'notes.txt'\n" + usage_start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
    const Finished done = run_without_desktop(c.arguments, root());
    EXPECT_EQ(done.status, c.status) << done.err;
    EXPECT_EQ(done.out.empty(), c.out_start.empty()) << done.out;
    EXPECT_TRUE(done.out.starts_with(c.out_start)) << done.out;
    EXPECT_EQ(done.err.empty(), c.err_start.empty()) << done.err;
    EXPECT_TRUE(done.err.starts_with(c.err_start)) << done.err;
  }
  const std::string help = run_without_desktop({"--help"}, root()).out;
  EXPECT_NE(help.find("--version"), std::string::npos) << help;
  EXPECT_FALSE(fs::exists(root() / "home/.local/state/Parlix")) << "nothing of the application started";
}

TEST_F(StartupIt, PrimaryLogsSecondLaunchHandsOverAndSigtermQuits) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"), "X display and session bus");
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // root test container
  const fs::path log = root() / "home/.local/state/Parlix/debug.log";
  write_file("home/.local/state/Parlix/debug.log", "[OLD] a previous run\n");

  const pid_t primary = launch();
  ASSERT_GT(primary, 0);
  ASSERT_TRUE(wait_for([&] { return read_text(log).find("[STARTUP] Parlix") != std::string::npos; }, 10s))
      << read_text(log);
  // The page comes up over the whole setup, which found the session-audio server running (its
  // address goes to the commands and into the page's policy) and wrote its lines into the log.
  ASSERT_TRUE(wait_for([&] { return read_text(log).find("[WINDOW] the page's first command is answered") !=
                                    std::string::npos; }, 30s))
      << read_text(log);
  const std::string first = read_text(log);
  EXPECT_TRUE(first.starts_with("[LOG] Logging to: " + log.string() + "\n")) << first;
  EXPECT_EQ(first.find("[OLD]"), std::string::npos);
  const fs::path previous = root() / "home/.local/state/Parlix/debug.log.1";
  EXPECT_EQ(read_text(previous), "[OLD] a previous run\n") << "the run before is kept across the restart";
  const auto audio = first.find("[audiostream] serving session audio on 127.0.0.1:");
  const auto setup = first.find("[SETUP] Upgrade worker spawned");
  ASSERT_NE(audio, std::string::npos) << first;
  ASSERT_NE(setup, std::string::npos) << first;
  EXPECT_LT(audio, setup) << first;

  // The window's WM_CLASS is the one the installed launcher names as its StartupWMClass.
  EXPECT_EQ(std::system("xdotool search --class '^Parlix$' >/dev/null"), 0) << "no window of class Parlix";
  EXPECT_EQ(std::system("xdotool search --classname '^parlix$' >/dev/null"), 0) << "no window named parlix";

  const pid_t second = launch();
  EXPECT_EQ(wait_exit(second, 10s), 0);
  EXPECT_TRUE(read_text(log).starts_with(first)) << "the second launch left the running log alone";
  EXPECT_EQ(read_text(previous), "[OLD] a previous run\n") << "the second launch kept the previous log too";
  EXPECT_EQ(wait_exit(primary, 300ms), -1) << "the primary keeps running";

  ::kill(primary, SIGTERM);
  const int status = wait_exit(primary, 10s);
  if (status == -1) ::kill(primary, SIGKILL);
  EXPECT_EQ(status, 0);
  EXPECT_NE(read_text(log).find("exiting with status 0"), std::string::npos);
}

}  // namespace
}  // namespace parlix

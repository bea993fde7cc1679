// The shipped executable: its log, the second-launch hand-over and a real quit on SIGTERM.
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
  const auto audio = first.find("[audiostream] serving session audio on 127.0.0.1:");
  const auto setup = first.find("[SETUP] Upgrade worker spawned");
  ASSERT_NE(audio, std::string::npos) << first;
  ASSERT_NE(setup, std::string::npos) << first;
  EXPECT_LT(audio, setup) << first;

  const pid_t second = launch();
  EXPECT_EQ(wait_exit(second, 10s), 0);
  EXPECT_TRUE(read_text(log).starts_with(first)) << "the second launch left the running log alone";
  EXPECT_EQ(wait_exit(primary, 300ms), -1) << "the primary keeps running";

  ::kill(primary, SIGTERM);
  const int status = wait_exit(primary, 10s);
  if (status == -1) ::kill(primary, SIGKILL);
  EXPECT_EQ(status, 0);
  EXPECT_NE(read_text(log).find("exiting with status 0"), std::string::npos);
}

}  // namespace
}  // namespace parlix

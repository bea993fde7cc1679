// The shipped executable: its log, the second-launch hand-over and a real quit on SIGTERM.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/read_file.h"
#include "support/temp_home.h"

namespace parlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern "C" char** environ;

pid_t launch() {
  const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "parlix").string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// The exit status, or -1 when the process is still running after `limit` (the bound of a wait
// unless a check wants it to go on running).
int wait_exit(pid_t pid, std::chrono::milliseconds limit = testing::kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

class StartupIt : public testing::TempHome {};

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the shipped executable with `arguments` and without the environment variables named in
// `dropped` (by default: no display and no session bus), its output captured in files below
// `folder`.
Finished run_without_desktop(const std::vector<std::string>& arguments, const fs::path& folder,
                             const std::vector<std::string_view>& dropped = {
                                 "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="}) {
  const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "parlix").string();
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (std::ranges::any_of(dropped, [&](std::string_view d) { return entry.starts_with(d); })) continue;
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
  done.status = wait_exit(pid);
  if (done.status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  done.out = testing::read_file(out);
  done.err = testing::read_file(err);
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
      {{"--ptt-press", "--ptt-release"}, 2, "", "parlix: unknown option '--ptt-release'\n" + usage_start},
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
  // A shortcut without a desktop: no bus to hand it over on, or (where the bus is found
  // without its address) no display for the Parlix it starts.
  for (const char* option : {"--repaste", "--toggle-recording"}) {
    SCOPED_TRACE(option);
    const Finished done = run_without_desktop({option}, root());
    EXPECT_EQ(done.status, 1);
    EXPECT_TRUE(done.out.empty()) << done.out;
    EXPECT_NE(done.err.find("parlix: Parlix is not running and c"), std::string::npos) << done.err;
  }
  const std::string help = run_without_desktop({"--help"}, root()).out;
  for (const char* option : {"--version", "--toggle-recording", "--ptt-press", "--ptt-release", "--toggle-dictation",
                             "--repaste", "--toggle-language"})
    EXPECT_NE(help.find(option), std::string::npos) << option << " in " << help;
  EXPECT_FALSE(fs::exists(root() / "home/.local/state/Parlix")) << "nothing of the application started";
}

TEST_F(StartupIt, PrimaryLogsSecondLaunchHandsOverAndSigtermQuits) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                         "X display and session bus");
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // root test container
  const fs::path log = root() / "home/.local/state/Parlix/debug.log";
  write_file("home/.local/state/Parlix/debug.log", "[OLD] a previous run\n");

  const pid_t primary = launch();
  ASSERT_GT(primary, 0);
  ASSERT_TRUE(testing::eventually("the start in the log", [&] {
    return testing::read_file(log).find("[STARTUP] Parlix") != std::string::npos;
  })) << testing::read_file(log);
  // The page comes up over the whole setup, which found the session-audio server running (its
  // address goes to the commands and into the page's policy) and wrote its lines into the log.
  ASSERT_TRUE(testing::eventually("the page's first command in the log", [&] {
    return testing::read_file(log).find("[WINDOW] the page's first command is answered") != std::string::npos;
  })) << testing::read_file(log);
  const std::string first = testing::read_file(log);
  EXPECT_TRUE(first.starts_with("[LOG] Logging to: " + log.string() + "\n")) << first;
  EXPECT_EQ(first.find("[OLD]"), std::string::npos);
  const fs::path previous = root() / "home/.local/state/Parlix/debug.log.1";
  EXPECT_EQ(testing::read_file(previous), "[OLD] a previous run\n") << "the run before is kept across the restart";
  const auto audio = first.find("[audiostream] serving session audio on 127.0.0.1:");
  const auto setup = first.find("[SETUP] Upgrade worker spawned");
  ASSERT_NE(audio, std::string::npos) << first;
  ASSERT_NE(setup, std::string::npos) << first;
  EXPECT_LT(audio, setup) << first;

  // The window's WM_CLASS is the one the installed launcher names as its StartupWMClass.
  EXPECT_EQ(std::system("xdotool search --class '^Parlix$' >/dev/null"), 0) << "no window of class Parlix";
  EXPECT_EQ(std::system("xdotool search --classname '^parlix$' >/dev/null"), 0) << "no window named parlix";

  const pid_t second = launch();
  EXPECT_EQ(wait_exit(second), 0) << "the second launch ended";
  EXPECT_TRUE(testing::read_file(log).starts_with(first)) << "the second launch left the running log alone";
  EXPECT_EQ(testing::read_file(previous), "[OLD] a previous run\n") << "the second launch kept the previous log too";
  EXPECT_EQ(wait_exit(primary, 300ms), -1) << "the primary keeps running";

  ::kill(primary, SIGTERM);
  const int status = wait_exit(primary);
  if (status == -1) ::kill(primary, SIGKILL);
  EXPECT_EQ(status, 0);
  EXPECT_NE(testing::read_file(log).find("exiting with status 0"), std::string::npos);
}

// The process that owns the application's name on the session bus, or -1.
pid_t instance_pid() {
  // A connection of its own: the process's shared one may have been closed by a test before.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  GDBusConnection* bus = address == nullptr
                             ? nullptr
                             : g_dbus_connection_new_for_address_sync(
                                   address,
                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, nullptr);
  if (bus == nullptr) return -1;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "com.parlix.app"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return -1;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Ended: no such process, or a zombie waiting for whoever adopted it (the shortcut that
// started it has exited).
bool gone(pid_t pid) {
  const std::string stat = testing::read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

// The desktop's shortcuts hand their actions to the running instance, which does what the
// hotkey does: the gestures log the shortcut, and the workers behind them act.
TEST_F(StartupIt, ShortcutOptionsHandTheirActionsToTheRunningInstance) {
  PARLIX_REQUIRE_SERVICE(std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                         "X display and session bus");
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);  // root test container
  const fs::path log = root() / "home/.local/state/Parlix/debug.log";

  // No instance: a release has nothing to end and starts none; without a display none starts.
  const Finished release = run_without_desktop({"--ptt-release"}, root(), {});
  EXPECT_EQ(release.status, 1);
  EXPECT_EQ(release.err, "parlix: Parlix is not running: there is no dictation to end\n");
  const Finished no_display = run_without_desktop({"--toggle-language"}, root(), {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(no_display.status, 1);
  EXPECT_NE(no_display.err.find("parlix: Parlix is not running and could not be started: it exited with"),
            std::string::npos)
      << no_display.err;

  // No instance, a desktop: the shortcut starts Parlix, then hands its action over.
  const Finished started = run_without_desktop({"--toggle-language"}, root(), {});
  EXPECT_EQ(started.status, 0) << started.err;
  const pid_t primary = instance_pid();
  ASSERT_GT(primary, 0) << "no instance owns the name";
  const auto logged = [&](std::string_view line) {
    return testing::eventually(std::string(line) + " in the log",
                               [&] { return testing::read_file(log).find(line) != std::string::npos; });
  };
  EXPECT_TRUE(logged("[HOTKEYS] shortcut \u2192 lang toggle")) << testing::read_file(log);
  EXPECT_TRUE(logged("[LANG] Toggled to: ")) << "the language worker took it: " << testing::read_file(log);

  struct Case {
    const char* option;
    std::vector<std::string_view> lines;  // in the running instance's log, once handed over
  };
  const Case cases[] = {
      {"--ptt-press", {"[HOTKEYS] shortcut \u2192 PTT Start"}},
      {"--ptt-release", {"[HOTKEYS] shortcut \u2192 PTT Stop"}},
      {"--repaste", {"[HOTKEYS] shortcut \u2192 repaste"}},
      {"--toggle-recording", {"[HOTKEYS] shortcut \u2192 toggle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const Finished done = run_without_desktop({c.option}, root(), {});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(done.err.empty()) << done.err;
    for (const auto line : c.lines) EXPECT_TRUE(logged(line)) << line << " in " << testing::read_file(log);
  }
  // The dictation toggle: the first call starts a dictation, the next ends it.
  const auto count = [&](std::string_view line) {
    const std::string text = testing::read_file(log);
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  // --ptt-press and --ptt-release above logged one of each.
  for (const char* line : {"[HOTKEYS] shortcut \u2192 PTT Start", "[HOTKEYS] shortcut \u2192 PTT Stop"}) {
    SCOPED_TRACE(line);
    const Finished done = run_without_desktop({"--toggle-dictation"}, root(), {});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(testing::eventually(line, [&] { return count(line) == 2; })) << testing::read_file(log);
  }
  EXPECT_EQ(instance_pid(), primary) << "every shortcut went to the one instance";

  ::kill(primary, SIGTERM);
  if (!testing::eventually("the instance's exit", [&] { return gone(primary); })) ::kill(primary, SIGKILL);
  EXPECT_TRUE(gone(primary)) << "the instance ends on SIGTERM";
}

}  // namespace
}  // namespace parlix

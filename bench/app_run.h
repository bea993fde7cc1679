#pragma once
// Starting the shipped app for a benchmark: a throw-away home whose storage folder is the one
// the app reads, the app's environment pointed at it, its process tree, and its end.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "library/session_files.h"
#include "library/settings_file.h"
#include "platform/fake/memory_credential_store.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

// The app's log line once the page has had its first command answered.
inline constexpr std::string_view kReadyLine = "[WINDOW] the page's first command is answered";

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent of a process from /proc/PID/stat (the field after the parenthesised name).
inline std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

// The app and every process below it.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto parent = parent_of(pid)) parents[pid] = *parent;
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == tree[i]) tree.push_back(pid);
  return tree;
}

inline std::vector<std::string> app_environment(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_DATA_HOME=") ||
        v.starts_with("XDG_CACHE_HOME=") || v.starts_with("XDG_STATE_HOME="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
  return env;
}

// The storage folder the app reads in `home`: its settings file is made there by the library code
// the app runs at its first start (the defaults, with the folder in the home's Documents folder),
// and the sessions go where that file says.
inline std::optional<fs::path> app_storage_folder(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  const parlix::settings::SettingsFile file(home / ".config",
                                            std::make_shared<parlix::platform::fake::MemoryCredentialStore>());
  const auto loaded = file.load_settings();
  if (!loaded) {
    fmt::print(stderr, "cannot make the app's settings: {}\n", loaded.error().message);
    return std::nullopt;
  }
  return parlix::session_files::get_storage_dir(loaded->storage_path);
}

inline std::optional<pid_t> spawn(const fs::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
  return pid;
}

inline bool run_to_end(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const auto pid = spawn(program, args, env);
  int status = 0;
  return pid && ::waitpid(*pid, &status, 0) == *pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Ends the app as a termination signal does, and waits for it.
inline void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    if (exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fputs("the app did not end within 20 s of a termination signal; killing it\n", stderr);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// Under scripts/with-services (an X display, a session bus, the sound server); else says so.
inline bool services_present(std::string_view program) {
  if (std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS") && std::getenv("PULSE_SERVER")) return true;
  fmt::print(stderr, "{} needs the test services: run it under scripts/with-services\n", program);
  return false;
}

// A new empty folder for the app's home, /tmp/parlix-<program>-XXXXXX; none when it cannot be made.
inline std::optional<fs::path> make_home(std::string_view program) {
  std::string pattern = fmt::format("/tmp/parlix-{}-XXXXXX", program);
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  return fs::path(pattern);
}

}  // namespace bench

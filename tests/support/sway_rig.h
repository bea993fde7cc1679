#pragma once
// A headless sway with XWayland for the Wayland rigs. Run by root (as here and in CI), it runs
// as a system user made for it and removed after (sway will not run as root); its runtime
// folder lives in the test's folder.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlix::testing {

// Sets variables for the test's life and puts the old values back. Only for tests that set them
// before any thread of their own runs.
class ScopedEnvVars {
 public:
  ScopedEnvVars() = default;
  ScopedEnvVars(const ScopedEnvVars&) = delete;
  ScopedEnvVars& operator=(const ScopedEnvVars&) = delete;
  ~ScopedEnvVars();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Whether a program is on the PATH.
bool installed(const char* program);

struct SwayOptions {
  std::string config;                    // lines after the rig's own (bindings, say)
  std::vector<std::string> environment;  // "NAME=value" for sway and what it runs, over the rig's own
};

class SwayRig {
 public:
  SwayRig(const std::filesystem::path& folder, const SwayOptions& options);
  ~SwayRig();
  SwayRig(const SwayRig&) = delete;
  SwayRig& operator=(const SwayRig&) = delete;

  // Empty once sway runs and has told its displays.
  const std::string& error() const { return error_; }
  const std::string& wayland_display() const { return wayland_display_; }  // the socket's path
  const std::string& x_display() const { return x_display_; }
  const std::string& sway_socket() const { return sway_socket_; }
  const std::filesystem::path& runtime() const { return runtime_; }
  // The user sway runs as; empty when the test does not run as root.
  const std::string& user() const { return user_; }

  std::string swaymsg(const std::string& command) const;
  // Whether the focused window has the app id or X11 class (or instance).
  bool focused(const std::string& name) const;
  // The variables a client of this sway needs: its runtime folder and both displays.
  std::vector<std::string> client_environment() const;
  // Sets them on this process (see ScopedEnvVars).
  void enter(ScopedEnvVars& env) const;

 private:
  void start(const std::filesystem::path& config_file, const std::vector<std::string>& extra);

  std::filesystem::path runtime_;
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  std::string error_;
  std::string wayland_display_, x_display_, sway_socket_;
};

}  // namespace parlix::testing

/*
 * Starts sway in a process of its own, under a user made for it when the test is root, and stops
 * and removes both again. The constructor does its steps in order and at the first failure leaves
 * a text in error_ and returns, so the destructor still runs and cleans up what was made. Sway
 * itself reports that it is ready by writing a session file with its Wayland, X11 and control
 * socket names; the queries and the client environment are built from these three. ScopedEnvVars
 * keeps the old values that enter() replaces.
 */
#include "support/sway_rig.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/linux/wayland/sway_focus.h"
#include "support/eventually.h"
#include "support/shell_command.h"

namespace parlix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: a loaded two-core machine starts a compositor slowly.
constexpr auto kStartWait = 90s;

}  // namespace

ScopedEnvVars::~ScopedEnvVars() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ScopedEnvVars::save(const std::string& name) {
  // Only the first change keeps the old value, so setting a name twice still restores what was
  // there before both.
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  // nullopt stands for a variable that was not set, which is unset again rather than left empty.
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnvVars::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvVars::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

bool installed(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null", program).c_str()) == 0;
}

SwayRig::SwayRig(const fs::path& folder, const SwayOptions& options) : runtime_(folder / "sway-run") {
  fs::create_directories(runtime_);
  if (::getuid() == 0) {
    // The process id keeps the rigs of test processes running side by side apart.
    user_ = fmt::format("parlix-rig-{}", ::getpid());
    if (std::system(fmt::format("useradd --system --no-create-home --home-dir '{}' --shell /usr/sbin/nologin {}",
                                runtime_.string(), user_)
                        .c_str()) != 0) {
      error_ = "could not make the rig's user";
      // Emptied so the destructor does not delete a user this rig did not make.
      user_.clear();
      return;
    }
    const passwd* pw = ::getpwnam(user_.c_str());
    if (!pw) {
      error_ = "the rig's user is not there";
      return;
    }
    // Both ids stay 0 when the test is not root; a uid_ of 0 later means no file to hand over and
    // no user to switch to.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The user reaches its runtime folder through the test's folder.
    for (fs::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    if (::chown(runtime_.c_str(), uid_, gid_) != 0) {
      error_ = "could not give the rig's user its runtime folder";
      return;
    }
  }
  ::chmod(runtime_.c_str(), 0700);
  // Sway's exec writes the three lines to session.part and renames it, so once `session` exists it
  // is complete.
  const fs::path session = runtime_ / "session";
  const std::string config = fmt::format(
      "xwayland enable\n"
      "output HEADLESS-1 resolution 1024x768\n"
      "focus_on_window_activation focus\n"
      // The rig's root process and its windows may use the user's X server.
      "exec sh -c 'xhost +si:localuser:root >/dev/null 2>&1; "
      "printf \"%s\\n%s\\n%s\\n\" \"$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY\" \"$DISPLAY\" \"$SWAYSOCK\" > {0}.part "
      "&& mv {0}.part {0}'\n"
      "{1}\n",
      session.string(), options.config);
  const fs::path config_file = runtime_ / "config";
  std::ofstream(config_file) << config;
  if (uid_ != 0 && ::chown(config_file.c_str(), uid_, gid_) != 0) {
    error_ = "could not give the rig's user its configuration";
    return;
  }
  start(config_file, options.environment);
  if (!error_.empty()) return;
  if (!eventually([&] { return fs::exists(session); }, kStartWait)) {
    error_ = "sway did not start within its wait (its log: " + (runtime_ / "sway.log").string() + ")";
    return;
  }
  // Same order as the printf in the configuration.
  std::ifstream in(session);
  std::getline(in, wayland_display_);
  std::getline(in, x_display_);
  std::getline(in, sway_socket_);
}

SwayRig::~SwayRig() {
  // pid_ is -1 when sway was never forked, and kill(-1) would signal every process the test may
  // reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // waitpid gives 0 while sway runs and its pid once it has exited; that call also reaps it, so
    // SIGKILL is for the timeout alone.
    if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 20s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (!user_.empty()) {
    // Whatever the user still runs (XWayland, a shell of an exec) goes with it. userdel refuses a user that still
    // runs something, a zombie included (XWayland, whose parent sway is gone, waits for init to reap it): asked
    // again, then forced.
    const bool removed = eventually(
        [&] {
          [[maybe_unused]] int killed = std::system(fmt::format("pkill -KILL -u {} 2>/dev/null", user_).c_str());
          return std::system(fmt::format("userdel {} 2>/dev/null", user_).c_str()) == 0;
        },
        5s);
    if (!removed) {
      [[maybe_unused]] int forced = std::system(fmt::format("userdel -f {} 2>/dev/null", user_).c_str());
    }
  }
}

std::string SwayRig::swaymsg(const std::string& command) const {
  int status = 0;
  // The socket is named outright, so this works without enter(), and timeout ends a swaymsg that
  // gets no answer after 20 seconds.
  return shell_command(fmt::format("timeout 20 swaymsg -s '{}' {} 2>&1", sway_socket_, command), status);
}

bool SwayRig::focused(const std::string& name) const {
  const auto focus = platform::focus_in_sway_tree(swaymsg("-t get_tree -r"));
  return focus && focus->window && (focus->window->instance == name || focus->window->name == name);
}

std::vector<std::string> SwayRig::client_environment() const {
  // GTK takes the display's name only relative to the runtime folder.
  const fs::path wayland = wayland_display_;
  // A socket path of /t/sway-run/wayland-1 becomes XDG_RUNTIME_DIR=/t/sway-run and
  // WAYLAND_DISPLAY=wayland-1.
  return {"XDG_RUNTIME_DIR=" + wayland.parent_path().string(), "WAYLAND_DISPLAY=" + wayland.filename().string(),
          "DISPLAY=" + x_display_, "SWAYSOCK=" + sway_socket_};
}

void SwayRig::enter(ScopedEnvVars& env) const {
  for (const auto& entry : client_environment()) {
    const auto equals = entry.find('=');
    env.set(entry.substr(0, equals), entry.substr(equals + 1));
  }
}

void SwayRig::start(const fs::path& config_file, const std::vector<std::string>& extra) {
  const std::string log = (runtime_ / "sway.log").string();
  std::vector<std::string> env = extra;
  const std::vector<std::string> rig{"HOME=" + runtime_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                                     "WLR_BACKENDS=headless",     "WLR_LIBINPUT_NO_DEVICES=1",
                                     "WLR_RENDERER=pixman",       "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                     "XDG_SESSION_TYPE=wayland"};
  // The options' variables win over the rig's of the same name.
  const auto named = [&](const std::string& entry) {
    // The '=' is kept in the name, so an option HOME_X=1 does not displace HOME=.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    return std::ranges::any_of(extra, [&](const std::string& e) { return e.starts_with(name); });
  };
  std::ranges::copy_if(rig, std::back_inserter(env), [&](const std::string& entry) { return !named(entry); });
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // envp points into the strings of env, so env must not change from here to execve.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string config = config_file.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    // Groups go first, since after setuid the process no longer has the right to change them.
    if (uid_ != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) ::_exit(126);
    const char* argv[] = {"sway", "-c", config.c_str(), nullptr};
    ::execve("/usr/bin/sway", const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  // Seen only when fork fails; an exec that fails shows up as the constructor's wait running out.
  if (pid_ < 0) error_ = "could not start sway";
}

}  // namespace parlix::testing

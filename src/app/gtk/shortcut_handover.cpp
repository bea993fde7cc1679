/*
 * Activates a named action on the running instance over the session bus, starting the executable
 * first when nobody owns the application's bus name. hand_over_shortcut asks has_owner, lets
 * start_instance spawn and poll until the name is taken, then sends the action. The pid of a
 * started instance is kept, so that a call left unanswered can be explained by how that process
 * ended. Every step blocks the calling thread, and a failure ends as a message on standard error
 * and status 1.
 */
#include "app/gtk/shortcut_handover.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

extern "C" char** environ;

namespace parlix::app::gtk {
namespace {

using namespace std::chrono_literals;

constexpr int kActivateTimeoutMs = 30'000;

// g_bus_get_sync gives out a reference to the process's shared session connection; this drops that
// reference and does not close the bus for other holders.
struct BusUnref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using Bus = std::unique_ptr<GDBusConnection, BusUnref>;

void say(const HandoverOptions& o, std::string_view message) {
  std::fputs(fmt::format("{}: {}\n", o.program, message).c_str(), stderr);
}

// GApplication's object path: "/com/parlix/app" for "com.parlix.app".
std::string object_path(std::string_view app_id) {
  std::string path = "/";
  // A hyphen is not allowed in a D-Bus object path, hence the underscore: "com.my-app.x" gives
  // "/com/my_app/x".
  for (const char c : app_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

bool has_owner(GDBusConnection* bus, std::string_view app_id) {
  const std::string name(app_id);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // A query that fails or gets no answer within 5000 ms counts as no owner.
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// A death by signal is told the way shells do it: signal 9 gives 137.
std::string exit_text(int status) {
  return fmt::format("it exited with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// How the started instance ended, when it has within `limit`.
std::optional<std::string> ended(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // A matching waitpid also reaps the child, so the status can be had only once; after reporting
    // an end, start_instance gives the pid up.
    if (::waitpid(pid, &status, WNOHANG) == pid) return exit_text(status);
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

// Starts the executable in a session of its own (a closed terminal does not end it) and waits
// until it owns the name. The error says why it is not running.
std::expected<pid_t, std::string> start_instance(GDBusConnection* bus, const HandoverOptions& o) {
  const std::string exe = o.executable.string();
  // The instance starts without the shortcut option; the action reaches it over the bus once it
  // owns the name.
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) return std::unexpected(fmt::format("cannot run {}: {}", exe, std::strerror(spawned)));
  const auto deadline = std::chrono::steady_clock::now() + o.start_wait;
  while (!has_owner(bus, o.app_id)) {
    // The 100 ms limit doubles as the pause between two ownership queries, and a child that dies
    // early ends the wait at once.
    if (auto exit = ended(pid, 100ms)) return std::unexpected(std::move(*exit));
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(fmt::format("it did not start within {} seconds", o.start_wait.count()));
  }
  return pid;
}

}  // namespace

int hand_over_shortcut(const command_line::ShortcutOption& shortcut, const HandoverOptions& o) {
  GError* error = nullptr;
  const Bus bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    say(o, fmt::format("Parlix is not running and cannot be started here: no session bus ({})",
                       error ? error->message : "unknown error"));
    g_clear_error(&error);
    return 1;
  }
  // Set only when this call spawned the process: waitpid works on own children only.
  std::optional<pid_t> started;
  if (!has_owner(bus.get(), o.app_id)) {
    if (shortcut.kind == hotkeys::ShortcutAction::ptt_release) {
      say(o, "Parlix is not running: there is no dictation to end");
      return 1;
    }
    auto pid = start_instance(bus.get(), o);
    if (!pid) {
      say(o, fmt::format("Parlix is not running and could not be started: {}", pid.error()));
      return 1;
    }
    started = *pid;
  }
  const std::string name(o.app_id), path = object_path(o.app_id), action(shortcut.action);
  // The action takes no parameter and no platform data, so both containers are sent empty. The
  // flag keeps the bus from launching a service by itself, as starting is done above.
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), name.c_str(), path.c_str(), "org.gtk.Actions", "Activate",
                                  g_variant_new_parsed("(%s, @av [], @a{sv} {})", action.c_str()), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kActivateTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    // An instance that took the name and then failed (no display) ends without answering.
    if (const auto exit = started ? ended(*started, 10s) : std::nullopt) {
      g_clear_error(&error);
      say(o, fmt::format("Parlix is not running and could not be started: {}", *exit));
      return 1;
    }
    say(o, fmt::format("cannot hand {} to the running Parlix: {}", shortcut.option,
                       error ? error->message : "unknown error"));
    g_clear_error(&error);
    return 1;
  }
  g_variant_unref(reply);
  return 0;
}

}  // namespace parlix::app::gtk

// What a restart relies on outside the process: the single-instance name on a private session
// bus, given up before the new process starts (which would otherwise find the old one still
// primary and hand over to it), and the exec that puts the new program in this one's place.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/gtk/shell.h"
#include "base/task_pool.h"
#include "platform/linux/desktop/exec_process_control.h"
#include "support/temp_home.h"

namespace parlix::app::gtk {
namespace {

// Asked over a connection of its own, as another process would see it.
class BusObserver {
 public:
  BusObserver() {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
  }
  ~BusObserver() {
    if (bus_) g_object_unref(bus_);
  }
  bool connected() const { return bus_ != nullptr; }

  bool has_owner(const std::string& name) const {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

TEST(RestartIt, ReleasingTheInstanceFreesTheNameForTheNextProcess) {
  const char* display = std::getenv("DISPLAY");
  PARLIX_REQUIRE_SERVICE(display && *display, "X display");
  PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");
  BusObserver observer;
  ASSERT_TRUE(observer.connected());

  TaskPool pool(1);
  CommandDispatcher dispatcher(pool);
  EventEmitter emitter;
  ShellOptions options;
  options.app_id = fmt::format("com.parlix.RestartIt{}", ::getpid());
  Shell shell(options, dispatcher, emitter);
  ASSERT_EQ(shell.register_instance(), Instance::primary);
  EXPECT_TRUE(observer.has_owner(options.app_id));

  shell.release_instance();
  EXPECT_FALSE(observer.has_owner(options.app_id));
  shell.release_instance();  // nothing left to give up
}

class RestartExecIt : public testing::TempHome {};

TEST_F(RestartExecIt, TheNewProgramTakesThePlaceOfTheProcessWithItsArgumentsAndEnvironment) {
  const auto out = root() / "started";
  auto process = platform::make_exec_process_control();
  EXPECT_EQ(process->executable(), std::filesystem::read_symlink("/proc/self/exe"));
  ::setenv("PARLIX_RESTART_MARK", "kept", 1);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    process->replace("/bin/sh", {"sh", "-c", R"(printf '%s|%s|%s' "$$" "$1" "$PARLIX_RESTART_MARK" > "$2")", "sh",
                                 "one argument", out.string()});
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::unsetenv("PARLIX_RESTART_MARK");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(out), fmt::format("{}|one argument|kept", child));

  EXPECT_EQ(process->replace(root() / "missing", {"missing"}), "No such file or directory");
}

}  // namespace
}  // namespace parlix::app::gtk

// The autostart entry names the installed executable when a launcher is installed.
#include "app/system/startup.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/fake/fake_process_control.h"
#include "support/temp_home.h"

namespace parlix::startup {
namespace {

namespace fs = std::filesystem;

TEST(ExecProgram, UndoesTheQuotingOfAnExecLine) {
  const std::string paths[] = {
      "/usr/bin/parlix",
      "/opt/my apps/parlix",
      R"(/opt/my apps/R&D <new>/"q" `x` $HOME \b 100%/parlix)",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const auto quoted = quote_exec_argument(path);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(exec_program(*quoted), path);
    EXPECT_EQ(exec_program(*quoted + " --flag %U"), path);
  }
  EXPECT_EQ(exec_program("/usr/bin/parlix %U"), "/usr/bin/parlix");
  EXPECT_EQ(exec_program("\"/opt/a\\sb/parlix\""), "/opt/a b/parlix") << "\\s is a blank";
  EXPECT_EQ(exec_program("/opt/a\\sb/parlix"), "/opt/a") << "an unquoted blank ends the program";
  EXPECT_EQ(exec_program("\"/opt/unclosed"), std::nullopt);
  EXPECT_EQ(exec_program(""), std::nullopt);
}

// The entry's TryExec names the program its Exec runs, as a desktop's reader gives them back, so
// that a removed program's entry is skipped at login instead of failing.
TEST(AutostartEntry, TriesTheProgramItRuns) {
  for (const std::string program :
       {"parlix", "/usr/bin/parlix", R"(/opt/my apps/a\b "q" $x 100%/parlix)", "/opt/trailing blank /parlix "}) {
    SCOPED_TRACE(program);
    const auto entry = autostart_entry(program);
    ASSERT_TRUE(entry);
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, entry->data(), entry->size(), G_KEY_FILE_NONE, nullptr)) << *entry;
    gchar* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
    gchar* exec = g_key_file_get_value(file, "Desktop Entry", "Exec", nullptr);
    EXPECT_EQ(std::string(try_exec ? try_exec : ""), program) << *entry;
    EXPECT_EQ(exec_program(exec ? exec : ""), program) << *entry;
    g_free(try_exec);
    g_free(exec);
    g_key_file_free(file);
  }
}

class InstalledLauncher : public testing::TempHome {
 protected:
  // The test home puts XDG_DATA_DIRS back afterwards.
  InstalledLauncher() { ::setenv("XDG_DATA_DIRS", (root() / "usr/local/share").c_str(), 1); }
  fs::path executable(const std::string& relative) {
    const fs::path path = write_file(relative, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  void launcher(const std::string& folder, const fs::path& program) {
    write_file(folder + "/applications/com.parlix.app.desktop",
               "[Desktop Action New]\nExec=/bin/false\n[Desktop Entry]\nType=Application\nName=Parlix\nExec=" +
                   *quote_exec_argument(program.string()) + "\nIcon=com.parlix.app\n");
  }
  static std::string autostart_exec() {
    const std::string entry = read_file(*autostart_entry_path());
    const auto at = entry.find("\nExec=");
    if (at == std::string::npos) return {};
    const auto end = entry.find('\n', at + 1);
    return *exec_program(entry.substr(at + 6, end - at - 6));
  }
  platform::fake::FakeProcessControl process;
};

TEST_F(InstalledLauncher, AutostartNamesTheInstalledExecutableWhenThereIsOne) {
  process.set_executable(fs::path("/work/build/parlix"));
  ASSERT_TRUE(set_auto_start(true, process));
  EXPECT_EQ(autostart_exec(), "/work/build/parlix") << "nothing installed: the running executable";

  // A launcher whose program is gone does not count.
  launcher("home/.local/share", root() / "gone/bin/parlix");
  ASSERT_TRUE(set_auto_start(true, process));
  EXPECT_EQ(autostart_exec(), "/work/build/parlix");

  const fs::path system_wide = executable("usr/local/bin/parlix");
  launcher("usr/local/share", system_wide);
  EXPECT_EQ(installed_executable(), system_wide);
  ASSERT_TRUE(set_auto_start(true, process));
  EXPECT_EQ(autostart_exec(), system_wide.string());

  // The user's own install comes first, as it does in the desktop's menu.
  const fs::path own = executable("home/.local/opt/my parlix/bin/parlix");
  launcher("home/.local/share", own);
  ASSERT_TRUE(set_auto_start(true, process));
  EXPECT_EQ(autostart_exec(), own.string());

  // Uninstalled again: back to the running executable.
  fs::remove(own);
  fs::remove(system_wide);
  EXPECT_EQ(installed_executable(), std::nullopt);
  ASSERT_TRUE(set_auto_start(true, process));
  EXPECT_EQ(autostart_exec(), "/work/build/parlix");
}

// The PATH's "parlix" is written by name when it is the running binary, so an installed copy
// that moves with its package keeps starting; any other binary is named by its path.
TEST_F(InstalledLauncher, AutostartNamesTheBinaryOnThePathByName) {
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  const fs::path on_path = executable("usr/bin/parlix");
  const fs::path elsewhere = executable("clone/build/parlix");
  ::setenv("PATH", (root() / "nothing-here").string().append(":").append((root() / "usr/bin").string()).c_str(), 1);
  struct Case {
    fs::path running;
    std::string exec;
  } cases[] = {{on_path, "parlix"}, {elsewhere, elsewhere.string()}, {root() / "usr/bin/../bin/parlix", "parlix"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running.string());
    process.set_executable(c.running);
    ASSERT_TRUE(set_auto_start(true, process));
    EXPECT_EQ(autostart_exec(), c.exec);
    EXPECT_EQ(exec_command(c.running), c.exec);
  }
  // A different "parlix" first on the PATH would start that one: the path is written instead.
  const fs::path other = executable("opt/bin/parlix");
  ::setenv("PATH", (other.parent_path().string() + ":" + (root() / "usr/bin").string()).c_str(), 1);
  EXPECT_EQ(exec_command(on_path), on_path.string());
  ::setenv("PATH", saved_path.c_str(), 1);
}

// A test's own home on a machine where the package is installed: the launcher in the shared
// data folders does not reach it, while what else is installed there stays in view.
TEST_F(InstalledLauncher, ATestsHomeDoesNotSeeTheMachinesLauncher) {
  class NestedHome final : public testing::TempHome {
    void TestBody() override {}
  };
  const fs::path installed = executable("usr/local/bin/parlix");
  launcher("usr/local/share", installed);
  write_file("usr/local/share/glib-2.0/schemas/gschemas.compiled", "schemas");
  const std::string machine_dirs = std::getenv("XDG_DATA_DIRS");
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ASSERT_EQ(installed_executable(), installed) << "outside a test's home the launcher counts";

  process.set_executable(fs::path("/work/build/parlix"));
  {
    const NestedHome home;
    EXPECT_EQ(installed_executable(), std::nullopt);
    ASSERT_TRUE(set_auto_start(true, process));
    EXPECT_EQ(autostart_exec(), "/work/build/parlix");
    const std::string dirs = std::getenv("XDG_DATA_DIRS");
    EXPECT_EQ(read_file(fs::path(dirs.substr(0, dirs.find(':'))) / "glib-2.0/schemas/gschemas.compiled"), "schemas");
    EXPECT_EQ(std::getenv("XDG_CURRENT_DESKTOP"), nullptr);
    EXPECT_EQ(std::getenv("XDG_SESSION_TYPE"), nullptr);
    EXPECT_TRUE(fs::is_empty(std::getenv("XDG_CONFIG_DIRS")));
  }
  EXPECT_EQ(std::getenv("XDG_DATA_DIRS"), machine_dirs) << "put back when the home ends";
  EXPECT_STREQ(std::getenv("XDG_CURRENT_DESKTOP"), "GNOME");
  EXPECT_TRUE(fs::exists(installed)) << "the machine's files stay";
}

}  // namespace
}  // namespace parlix::startup

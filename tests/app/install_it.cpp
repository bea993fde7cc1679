// `cmake --install` of this build into a temporary prefix: the launcher that the desktop's menu
// shows (checked with desktop-file-validate), the icons of the hicolor theme, and an autostart
// entry that then names the installed executable.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "app/system/startup.h"
#include "platform/fake/fake_process_control.h"
#include "support/shell_command.h"
#include "support/temp_home.h"

namespace parlix {
namespace {

namespace fs = std::filesystem;

using testing::shell_command;

// Width and height from a PNG's header.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  const auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

class InstallIt : public testing::TempHome {
 protected:
  ~InstallIt() override {
    if (saved_dirs_)
      ::setenv("XDG_DATA_DIRS", saved_dirs_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_DIRS");
  }
  std::optional<std::string> saved_dirs_ =
      std::getenv("XDG_DATA_DIRS") ? std::optional<std::string>(std::getenv("XDG_DATA_DIRS")) : std::nullopt;
};

TEST_F(InstallIt, InstallsAValidLauncherAndTheIconsAndAutostartUsesThem) {
  PARLIX_REQUIRE_SERVICE(std::system("command -v desktop-file-validate >/dev/null") == 0, "desktop-file-validate");
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  // A blank in the prefix: the launcher's Exec must quote it.
  const fs::path prefix = root() / "my prefix";
  int status = -1;
  const std::string installed =
      shell_command(fmt::format("cmake --install '{}' --prefix '{}'", build.string(), prefix.string()), status);
  ASSERT_EQ(status, 0) << installed;

  const fs::path binary = prefix / "bin/parlix";
  EXPECT_TRUE(fs::is_regular_file(binary));
  const fs::path launcher = prefix / "share/applications/com.parlix.app.desktop";
  ASSERT_TRUE(fs::is_regular_file(launcher)) << installed;
  const std::string verdict = shell_command(fmt::format("desktop-file-validate '{}'", launcher.string()), status);
  EXPECT_EQ(status, 0) << verdict;
  EXPECT_EQ(verdict, "") << "no error, warning or hint";

  const std::string text = read_file(launcher);
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
  const auto value = [&](const char* key) {
    gchar* v = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
    std::string out = v ? v : "";
    g_free(v);
    return out;
  };
  EXPECT_EQ(value("Name"), "Parlix");
  EXPECT_EQ(value("Icon"), "com.parlix.app");
  EXPECT_EQ(value("StartupWMClass"), "Parlix") << "the class the shell gives its window";
  EXPECT_FALSE(value("Categories").empty());
  EXPECT_EQ(value("TryExec"), binary.string());
  gchar* raw = g_key_file_get_value(file, "Desktop Entry", "Exec", nullptr);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(startup::exec_program(raw), binary.string()) << raw;
  g_free(raw);
  g_key_file_free(file);

  for (const unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    SCOPED_TRACE(size);
    const fs::path icon = prefix / fmt::format("share/icons/hicolor/{}x{}/apps/com.parlix.app.png", size, size);
    ASSERT_TRUE(fs::is_regular_file(icon));
    EXPECT_EQ(png_size(read_file(icon)), std::make_pair(size, size));
  }

  // The udev rule that gives the user at the seat /dev/uinput, for the paste keys on Wayland.
  const std::string rule = read_file(prefix / "lib/udev/rules.d/70-parlix-uinput.rules");
  EXPECT_NE(rule.find("\nKERNEL==\"uinput\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", OPTIONS+=\"static_node=uinput\"\n"),
            std::string::npos)
      << rule;

  // With the prefix's share folder on the desktop's search path, start at login names the
  // installed executable, not the build that asked for it.
  ::setenv("XDG_DATA_DIRS", (prefix / "share").c_str(), 1);
  platform::fake::FakeProcessControl process;
  process.set_executable(build / "parlix");
  ASSERT_TRUE(startup::set_auto_start(true, process));
  const std::string entry = read_file(config_dir() / "autostart/com.parlix.app.desktop");
  EXPECT_NE(entry.find("Exec=" + *startup::quote_exec_argument(binary.string()) + "\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace parlix

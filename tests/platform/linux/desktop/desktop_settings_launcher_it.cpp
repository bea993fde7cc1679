// The settings launcher with the settings applications on a PATH of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/linux/desktop/desktop_settings_launcher.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

class DesktopSettingsLauncherIt : public testing::TempHome {};

TEST_F(DesktopSettingsLauncherIt, StartsTheFirstInstalledSettingsApplication) {
  const fs::path bin = root() / "bin";
  const fs::path marker = root() / "opened";
  // The script records its name and arguments. It needs nothing from PATH, which holds only this
  // folder when it runs: the shell has a full path and echo is built in.
  write_file("bin/pavucontrol", "#!/bin/sh\necho \"pavucontrol $*\" > '" + marker.string() + "'\n");
  ::chmod((bin / "pavucontrol").c_str(), 0755);
  // Made before PATH is changed, so open() has to look for the applications at the time of each
  // call.
  auto launcher = make_desktop_settings_launcher();
  {
    ScopedEnv path("PATH", bin.c_str());
    EXPECT_TRUE(launcher->open(SettingsPane::sound));
    // The space before the newline is what an empty argument list leaves behind. The file is
    // polled because the application runs as a separate process.
    ASSERT_TRUE(testing::eventually([&] { return read_file(marker) == "pavucontrol \n"; }, 10s)) << read_file(marker);
    EXPECT_FALSE(launcher->open(SettingsPane::keyboard)) << "no keyboard settings installed";
  }
  ScopedEnv empty("PATH", (root() / "none").c_str());
  EXPECT_FALSE(launcher->open(SettingsPane::sound));
}
}  // namespace
}  // namespace parlix::platform

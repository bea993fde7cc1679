// The Debian package made from this build (cpack on its objects, as scripts/package does): the
// ecosystem's own checks pass (lintian without an error or a warning, appstreamcli, the
// launcher's validator, the manual page's formatter), and unpacked into a scratch root its
// files are where the install rules put them and the installed executable runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "support/shell_command.h"
#include "support/temp_home.h"

namespace parlix {
namespace {

namespace fs = std::filesystem;

using testing::shell_command;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class PackageIt : public testing::TempHome {};

TEST_F(PackageIt, BuildsALintianCleanPackageThatInstallsWhereTheRulesSayAndRuns) {
  for (const char* tool :
       {"cpack", "dpkg-deb", "dpkg-shlibdeps", "lintian", "appstreamcli", "desktop-file-validate", "man"})
    PARLIX_REQUIRE_SERVICE(std::system(fmt::format("command -v {} >/dev/null", tool).c_str()) == 0, tool);
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const fs::path out = root() / "package";
  int status = -1;
  const std::string made = shell_command(fmt::format("cd '{}' && cpack -G DEB --config '{}/CPackConfig.cmake' -B '{}'",
                                                     root().string(), build.string(), out.string()),
                                         status);
  ASSERT_EQ(status, 0) << made;
  const std::string arch = trimmed(shell_command("dpkg --print-architecture", status));
  const fs::path deb = out / fmt::format("parlix_{}_{}.deb", PARLIX_VERSION, arch);
  ASSERT_TRUE(fs::is_regular_file(deb)) << made;

  // Errors and warnings fail; the informational tags are listed in the README.
  const std::string verdict = shell_command(fmt::format("lintian --fail-on error,warning '{}'", deb.string()), status);
  EXPECT_EQ(status, 0) << verdict;

  const std::string depends = shell_command(fmt::format("dpkg-deb -f '{}' Depends", deb.string()), status);
  ASSERT_EQ(status, 0) << depends;
  // From dpkg-shlibdeps, and by hand what the executable opens itself.
  for (const char* needed : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libpulse0", "libavutil", "libavcodec", "libavformat",
                             "gstreamer1.0-plugins-good", "gstreamer1.0-libav"}) {
    SCOPED_TRACE(needed);
    EXPECT_NE(depends.find(needed), std::string::npos) << depends;
  }

  const fs::path scratch = root() / "scratch";
  const std::string unpacked = shell_command(fmt::format("dpkg -x '{}' '{}'", deb.string(), scratch.string()), status);
  ASSERT_EQ(status, 0) << unpacked;
  const fs::path share = scratch / "usr/share";
  for (const auto& file :
       {scratch / "usr/bin/parlix", share / "applications/com.parlix.app.desktop",
        share / "icons/hicolor/scalable/apps/com.parlix.app.svg", share / "icons/hicolor/48x48/apps/com.parlix.app.png",
        share / "icons/hicolor/256x256/apps/com.parlix.app.png", share / "metainfo/com.parlix.app.metainfo.xml",
        share / "man/man1/parlix.1.gz", share / "doc/parlix/copyright", share / "doc/parlix/changelog.gz",
        scratch / "usr/lib/udev/rules.d/70-parlix-uinput.rules"}) {
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(fs::is_regular_file(file));
  }

  const fs::path launcher = share / "applications/com.parlix.app.desktop";
  std::string checked = shell_command(fmt::format("desktop-file-validate '{}'", launcher.string()), status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_EQ(checked, "") << "no error, warning or hint";
  const std::string entry = read_file(launcher);
  EXPECT_NE(entry.find("\nExec=/usr/bin/parlix\n"), std::string::npos) << "the installed path: " << entry;

  checked = shell_command(fmt::format("appstreamcli validate --no-net --pedantic '{}'",
                                      (share / "metainfo/com.parlix.app.metainfo.xml").string()),
                          status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_NE(read_file(share / "metainfo/com.parlix.app.metainfo.xml")
                .find("<launchable type=\"desktop-id\">com.parlix.app.desktop</launchable>"),
            std::string::npos)
      << "names the launcher the package holds";

  // The manual page formats without a warning and names every option of --help.
  checked = shell_command(fmt::format("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l '{}' 2>&1 >/dev/null",
                                      (share / "man/man1/parlix.1.gz").string()),
                          status);
  EXPECT_EQ(trimmed(checked), "");
  const std::string page =
      shell_command(fmt::format("LC_ALL=C MANWIDTH=80 man -l '{}'", (share / "man/man1/parlix.1.gz").string()), status);
  const std::string help = shell_command(fmt::format("'{}' --help", (scratch / "usr/bin/parlix").string()), status);
  ASSERT_EQ(status, 0) << help;
  for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    const std::string option = help.substr(at, help.find_first_of(" \n", at) - at);
    SCOPED_TRACE(option);
    EXPECT_NE(page.find(option), std::string::npos) << page;
  }

  // The copyright file names what the page bundles.
  EXPECT_NE(read_file(share / "doc/parlix/copyright").find("Package: svelte\nLicense: MIT"), std::string::npos);

  const std::string version =
      shell_command(fmt::format("'{}' --version", (scratch / "usr/bin/parlix").string()), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(version, fmt::format("Parlix {}\n", PARLIX_VERSION));
}

}  // namespace
}  // namespace parlix

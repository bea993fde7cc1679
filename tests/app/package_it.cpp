// The Debian package made from this build (cpack on its objects, as scripts/package does): the
// ecosystem's own checks pass (lintian without an error or a warning, its checks of the
// machine-readable copyright on a source tree of this checkout, hardening-check, appstreamcli,
// the launcher's validator, the manual page's formatter), and unpacked into a scratch root its
// files are where the install rules put them, the installed executable runs and the maintainer
// scripts change nothing there. The maintainer scripts' choices are driven through stand-ins of
// the udev and detection tools.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/system/startup.h"
#include "platform/fake/fake_process_control.h"
#include "support/shell_command.h"
#include "support/source_dir.h"
#include "support/temp_home.h"

namespace parlix {
namespace {

namespace fs = std::filesystem;

using testing::shell_command;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null", tool).c_str()) == 0; }

// Every path below `folder` with its size and modification time, to tell whether anything changed.
std::set<std::string> snapshot(const fs::path& folder) {
  std::set<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::error_code ec;
    const auto size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
    seen.insert(
        fmt::format("{} {} {}", entry.path().string(), size, entry.last_write_time(ec).time_since_epoch().count()));
  }
  return seen;
}

// The values of one group of a desktop entry, as the desktop's own reader gives them.
class DesktopEntry {
 public:
  explicit DesktopEntry(const std::string& text) : file_(g_key_file_new()) {
    loaded_ = g_key_file_load_from_data(file_, text.data(), text.size(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr);
  }
  ~DesktopEntry() { g_key_file_free(file_); }
  DesktopEntry(const DesktopEntry&) = delete;
  DesktopEntry& operator=(const DesktopEntry&) = delete;
  bool loaded() const { return loaded_; }
  std::string value(const std::string& group, const std::string& key) const {
    gchar* v = g_key_file_get_string(file_, group.c_str(), key.c_str(), nullptr);
    std::string out = v ? v : "";
    g_free(v);
    return out;
  }
  std::string raw(const std::string& group, const std::string& key) const {
    gchar* v = g_key_file_get_value(file_, group.c_str(), key.c_str(), nullptr);
    std::string out = v ? v : "";
    g_free(v);
    return out;
  }
  std::string translated(const std::string& group, const std::string& key, const char* locale) const {
    gchar* v = g_key_file_get_locale_string(file_, group.c_str(), key.c_str(), locale, nullptr);
    std::string out = v ? v : "";
    g_free(v);
    return out;
  }

 private:
  GKeyFile* file_;
  bool loaded_ = false;
};

class PackageIt : public testing::TempHome {
 protected:
  // A source tree of this checkout (its tracked and new files, and the page's bundled packages
  // that the copyright names) packed as a native Debian source package with the copyright of the
  // binary package, so lintian runs its checks of the machine-readable format on the tree that
  // the file describes. Returns the source package's .dsc.
  fs::path source_package(const std::string& copyright) {
    const fs::path tree = root() / fmt::format("source/parlix-{}", PARLIX_VERSION);
    fs::create_directories(tree);
    int status = -1;
    const std::string copied =
        shell_command(fmt::format("cd '{}' && git ls-files -z --cached --others --exclude-standard | "
                                  "tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C '{}'",
                                  testing::source_dir().string(), tree.string()),
                      status);
    EXPECT_EQ(status, 0) << copied;
    for (std::size_t at = copyright.find("\nFiles: ui/node_modules/"); at != std::string::npos;
         at = copyright.find("\nFiles: ui/node_modules/", at + 1)) {
      const std::size_t from = at + 8;
      const std::string folder = copyright.substr(from, copyright.find("/*", from) - from);
      fs::create_directories((tree / folder).parent_path());
      fs::copy(testing::source_dir() / folder, tree / folder, fs::copy_options::recursive);
    }
    write_file(tree.lexically_relative(root()) / "debian/copyright", copyright);
    fs::copy_file(testing::source_dir() / "resources/package/changelog", tree / "debian/changelog");
    write_file(tree.lexically_relative(root()) / "debian/source/format", "3.0 (native)\n");
    write_file(tree.lexically_relative(root()) / "debian/rules", "#!/usr/bin/make -f\n%:\n\tdh $@\n");
    write_file(tree.lexically_relative(root()) / "debian/control",
               "Source: parlix\nSection: sound\nPriority: optional\n"
               "Maintainer: The Parlix developers <packages@parlix.invalid>\n"
               "Build-Depends: debhelper-compat (= 13)\nStandards-Version: 4.6.2\n\n"
               "Package: parlix\nArchitecture: any\nDepends: ${shlibs:Depends}, ${misc:Depends}\n"
               "Description: dictation at the cursor and meeting transcripts\n Parlix turns speech into text.\n");
    const std::string built = shell_command(
        fmt::format("cd '{}' && dpkg-source -b '{}' 2>&1", tree.parent_path().string(), tree.filename().string()),
        status);
    EXPECT_EQ(status, 0) << built;
    return tree.parent_path() / fmt::format("parlix_{}.dsc", PARLIX_VERSION);
  }
};

TEST_F(PackageIt, BuildsALintianCleanPackageThatInstallsWhereTheRulesSayAndRuns) {
  for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "dpkg-source", "lintian", "hardening-check",
                           "appstreamcli", "desktop-file-validate", "man", "git"})
    PARLIX_REQUIRE_SERVICE(have(tool), tool);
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
  const std::string unpacked =
      shell_command(fmt::format("dpkg-deb -x '{}' '{}'", deb.string(), scratch.string()), status);
  ASSERT_EQ(status, 0) << unpacked;
  const fs::path share = scratch / "usr/share";
  for (const auto& file :
       {scratch / "usr/bin/parlix", share / "applications/com.parlix.app.desktop",
        share / "icons/hicolor/scalable/apps/com.parlix.app.svg", share / "icons/hicolor/48x48/apps/com.parlix.app.png",
        share / "icons/hicolor/256x256/apps/com.parlix.app.png", share / "metainfo/com.parlix.app.metainfo.xml",
        share / "man/man1/parlix.1.gz", share / "doc/parlix/copyright", share / "doc/parlix/changelog.gz",
        share / "doc/parlix/README.md.gz", scratch / "usr/lib/udev/rules.d/70-parlix-uinput.rules"}) {
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(fs::is_regular_file(file));
  }

  // The executable as the distribution hardens its own. Debian 12's C library start files carry
  // no control-flow note, so no executable linked with them does (the linker keeps the note only
  // when every object has it): that every object of this build was compiled with the protection
  // is read from the objects themselves.
  const std::string hardening = shell_command(
      fmt::format("hardening-check --nocfprotection '{}'", (scratch / "usr/bin/parlix").string()), status);
  EXPECT_EQ(status, 0) << hardening;
  for (const char* line : {"Position Independent Executable: yes", "Stack protected: yes",
                           "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(hardening.find(line), std::string::npos) << hardening;
  }
  if (arch == "amd64") {
    for (const auto& entry : fs::directory_iterator(build)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("libparlix_") || !name.ends_with(".a") || name == "libparlix_platform_fake.a") continue;
      SCOPED_TRACE(name);
      const std::string notes = shell_command(fmt::format("readelf -n '{}'", entry.path().string()), status);
      std::size_t objects = 0;
      std::size_t protected_objects = 0;
      for (std::size_t at = notes.find("\nFile: "); at != std::string::npos; at = notes.find("\nFile: ", at + 1))
        ++objects;
      for (std::size_t at = notes.find("x86 feature: IBT, SHSTK"); at != std::string::npos;
           at = notes.find("x86 feature: IBT, SHSTK", at + 1))
        ++protected_objects;
      EXPECT_GT(objects, 0u) << notes;
      EXPECT_EQ(protected_objects, objects) << notes;
    }
  }

  // The copyright in Debian's machine-readable format, checked on a source tree of this checkout.
  const std::string copyright = read_file(share / "doc/parlix/copyright");
  EXPECT_NE(copyright.find("\nFiles: ui/node_modules/svelte/*\n"), std::string::npos) << "names what the page bundles";
  const fs::path dsc = source_package(copyright);
  const std::string dep5 = shell_command(
      fmt::format("lintian --check-part debian/copyright/dep5,debian/copyright --fail-on error,warning '{}'",
                  dsc.string()),
      status);
  EXPECT_EQ(status, 0) << dep5;

  const fs::path launcher = share / "applications/com.parlix.app.desktop";
  std::string checked = shell_command(fmt::format("desktop-file-validate '{}'", launcher.string()), status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_EQ(checked, "") << "no error, warning or hint";
  const DesktopEntry entry(read_file(launcher));
  ASSERT_TRUE(entry.loaded());
  EXPECT_EQ(entry.raw("Desktop Entry", "Exec"), "/usr/bin/parlix") << "the installed path";
  EXPECT_EQ(entry.value("Desktop Entry", "TryExec"), "/usr/bin/parlix");
  // The right-click menu's actions: each runs an option of the installed program, named in every
  // language of the page.
  const std::string help = shell_command(fmt::format("'{}' --help", (scratch / "usr/bin/parlix").string()), status);
  ASSERT_EQ(status, 0) << help;
  EXPECT_EQ(entry.value("Desktop Entry", "Actions"), "toggle-recording;toggle-dictation;");
  for (const std::string action : {"toggle-recording", "toggle-dictation"}) {
    SCOPED_TRACE(action);
    const std::string group = "Desktop Action " + action;
    EXPECT_EQ(entry.raw(group, "Exec"), "/usr/bin/parlix --" + action);
    EXPECT_NE(help.find("--" + action), std::string::npos) << help;
    const std::string english = entry.value(group, "Name");
    EXPECT_FALSE(english.empty());
    for (const char* locale : {"de", "es", "fr", "nl"}) {
      SCOPED_TRACE(locale);
      const std::string name = entry.translated(group, "Name", locale);
      EXPECT_FALSE(name.empty());
      EXPECT_NE(name, english);
    }
  }

  checked = shell_command(fmt::format("appstreamcli validate --no-net --pedantic '{}'",
                                      (share / "metainfo/com.parlix.app.metainfo.xml").string()),
                          status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_NE(read_file(share / "metainfo/com.parlix.app.metainfo.xml")
                .find("<launchable type=\"desktop-id\">com.parlix.app.desktop</launchable>"),
            std::string::npos)
      << "names the launcher the package holds";

  // The manual page formats without a warning, names every option of --help and the README
  // the package ships.
  checked = shell_command(fmt::format("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l '{}' 2>&1 >/dev/null",
                                      (share / "man/man1/parlix.1.gz").string()),
                          status);
  EXPECT_EQ(trimmed(checked), "");
  const std::string page =
      shell_command(fmt::format("LC_ALL=C MANWIDTH=80 man -l '{}'", (share / "man/man1/parlix.1.gz").string()), status);
  for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    const std::string option = help.substr(at, help.find_first_of(" \n", at) - at);
    SCOPED_TRACE(option);
    EXPECT_NE(page.find(option), std::string::npos) << page;
  }
  EXPECT_NE(page.find("/usr/share/doc/parlix/README.md.gz"), std::string::npos) << page;

  const std::string version =
      shell_command(fmt::format("'{}' --version", (scratch / "usr/bin/parlix").string()), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(version, fmt::format("Parlix {}\n", PARLIX_VERSION));

  // The maintainer scripts run for an install into the scratch root and a removal from it, and
  // once more with no udev on the PATH at all: they succeed and change nothing there.
  const fs::path control = root() / "control";
  const std::string extracted =
      shell_command(fmt::format("dpkg-deb -e '{}' '{}'", deb.string(), control.string()), status);
  ASSERT_EQ(status, 0) << extracted;
  const auto before = snapshot(scratch);
  for (const auto& [script, action] : {std::pair{"postinst", "configure"}, std::pair{"postrm", "remove"}}) {
    SCOPED_TRACE(script);
    EXPECT_EQ(read_file(control / script), read_file(testing::source_dir() / "resources/package" / script));
    EXPECT_EQ(fs::status(control / script).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    for (const std::string& env : {fmt::format("DPKG_ROOT='{}' PATH=/usr/sbin:/usr/bin:/sbin:/bin", scratch.string()),
                                   fmt::format("PATH='{}'", (root() / "nothing").string())}) {
      SCOPED_TRACE(env);
      const std::string ran = shell_command(fmt::format("cd '{}' && env -i {} /bin/sh '{}' {} 2>&1", scratch.string(),
                                                        env, (control / script).string(), action),
                                            status);
      EXPECT_EQ(status, 0) << ran;
      EXPECT_EQ(ran, "");
    }
  }
  EXPECT_EQ(snapshot(scratch), before);

  // The autostart entry tries the program it runs first, so the desktop skips it once that is
  // gone (the package removed) instead of failing at every login.
  platform::fake::FakeProcessControl process;
  process.set_executable(build / "parlix");
  ASSERT_TRUE(startup::set_auto_start(true, process));
  const fs::path autostart = config_dir() / "autostart/com.parlix.app.desktop";
  checked = shell_command(fmt::format("desktop-file-validate '{}'", autostart.string()), status);
  EXPECT_EQ(status, 0) << checked;
  EXPECT_EQ(checked, "");
  const DesktopEntry started(read_file(autostart));
  const auto program = startup::exec_program(started.raw("Desktop Entry", "Exec"));
  ASSERT_TRUE(program);
  EXPECT_EQ(started.value("Desktop Entry", "TryExec"), *program);
}

// The maintainer scripts with stand-ins for udevadm, setfacl and the chroot and container probes:
// they handle the uinput device again only where udev runs on this very system, and never fail
// the install or the removal.
class UdevScriptIt : public testing::TempHome {
 protected:
  // What the stand-ins answer.
  struct Tools {
    bool udevadm = true;
    int ping = 0;             // udevadm control --ping: 0 when udevd answers
    int chroot = 1;           // ischroot: 0 in a chroot
    int container = 1;        // systemd-detect-virt --container: 0 in one
    int reload = 0;           // udevadm control --reload-rules
    bool other_root = false;  // dpkg --root, which sets DPKG_ROOT
    // udevadm info on /dev/uinput once handled anew: what it prints, and its exit status.
    const char* info = "TAGS=:seat:uaccess:\nCURRENT_TAGS=:seat:\n";
    int info_status = 0;
    bool setfacl = true;
  };

  void stub(const fs::path& bin, const std::string& name, const std::string& body) {
    const fs::path path = write_file(bin.lexically_relative(root()) / name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  // What `script` run for `action` asked of udevadm and setfacl, one call a line; its exit
  // status in `status`.
  std::string run(const char* script, const std::string& action, const std::string& what, const Tools& t, int& status) {
    const fs::path bin = root() / what;
    const fs::path log = bin / "calls";
    stub(bin, "ischroot", fmt::format("exit {}\n", t.chroot));
    stub(bin, "systemd-detect-virt", fmt::format("exit {}\n", t.container));
    if (t.udevadm)
      stub(bin, "udevadm",
           fmt::format("echo \"udevadm $*\" >> '{}'\n"
                       "case \"$*\" in\n"
                       "  'control --ping') exit {} ;;\n"
                       "  'control --reload-rules') exit {} ;;\n"
                       "  'info '*) printf '{}'; exit {} ;;\n"
                       "esac\n",
                       log.string(), t.ping, t.reload, t.info, t.info_status));
    if (t.setfacl) stub(bin, "setfacl", fmt::format("echo \"setfacl $*\" >> '{}'\n", log.string()));
    const std::string env = fmt::format("PATH='{}'{}", bin.string(), t.other_root ? " DPKG_ROOT=/target" : "");
    const std::string printed =
        shell_command(fmt::format("env -i {} /bin/sh '{}' {} 2>&1", env,
                                  (testing::source_dir() / "resources/package" / script).string(), action),
                      status);
    EXPECT_EQ(printed, "");
    return fs::exists(log) ? read_file(log) : "";
  }

  struct Case {
    const char* what;
    Tools tools;
    const char* calls;
  };
  // Where udev does not run here, whatever the script is for.
  static constexpr std::string_view kElsewhere[] = {"udevd-not-running", "chroot", "container", "other-root",
                                                    "no-udevadm"};
  static Tools elsewhere(std::string_view what) {
    Tools t;
    if (what == "udevd-not-running") t.ping = 1;
    if (what == "chroot") t.chroot = 0;
    if (what == "container") t.container = 0;
    if (what == "other-root") t.other_root = true;
    if (what == "no-udevadm") t.udevadm = false;
    return t;
  }
  static const char* elsewhere_calls(std::string_view what) {
    return what == "udevd-not-running" ? "udevadm control --ping\n" : "";
  }
};

using PostinstIt = UdevScriptIt;
using PostrmIt = UdevScriptIt;

TEST_F(PostinstIt, AppliesTheUdevRuleOnlyWhereUdevRunsHere) {
  constexpr const char* kApplied =
      "udevadm control --ping\nudevadm control --reload-rules\n"
      "udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput\n";
  std::vector<Case> cases = {
      {.what = "udev-runs", .tools = {}, .calls = kApplied},
      {.what = "reload-fails", .tools = {.reload = 1}, .calls = kApplied},
  };
  for (const auto what : kElsewhere) cases.push_back({what.data(), elsewhere(what), elsewhere_calls(what)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    EXPECT_EQ(run("postinst", "configure", c.what, c.tools, status), c.calls);
    EXPECT_EQ(status, 0) << "an install never fails here";
  }
}

// After a removal the rule is gone: the device is handled anew without it, and the access list
// its tag gave the node is cleared unless another rule still tags the device for the seat.
TEST_F(PostrmIt, TakesBackTheAccessOnlyWhereUdevRunsHereAndNoOtherRuleGivesIt) {
  constexpr const char* kHandled =
      "udevadm control --ping\nudevadm control --reload-rules\n"
      "udevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput\n"
      "udevadm settle --timeout=10\nudevadm info --query=property --name=/dev/uinput\n";
  const std::string cleared = std::string(kHandled) + "setfacl --remove-all /dev/uinput\n";
  std::vector<Case> cases = {
      {.what = "tag-gone", .tools = {}, .calls = cleared.c_str()},
      {.what = "no-tag-left", .tools = {.info = "TAGS=:uaccess:\n"}, .calls = cleared.c_str()},
      {.what = "current-tags-first",
       .tools = {.info = "CURRENT_TAGS=:seat:\nTAGS=:seat:uaccess:\n"},
       .calls = cleared.c_str()},
      {.what = "reload-fails", .tools = {.reload = 1}, .calls = cleared.c_str()},
      {.what = "another-rule-tags-it", .tools = {.info = "CURRENT_TAGS=:seat:uaccess:\n"}, .calls = kHandled},
      {.what = "device-unknown", .tools = {.info = "", .info_status = 1}, .calls = kHandled},
      {.what = "no-setfacl", .tools = {.setfacl = false}, .calls = kHandled},
  };
  for (const auto what : kElsewhere) cases.push_back({what.data(), elsewhere(what), elsewhere_calls(what)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    EXPECT_EQ(run("postrm", "remove", c.what, c.tools, status), c.calls);
    EXPECT_EQ(status, 0) << "a removal never fails here";
  }
  // Called for the other steps of a removal or an upgrade, it does nothing.
  for (const char* action : {"purge", "upgrade", "failed-upgrade", "abort-install", "abort-upgrade", "disappear"}) {
    SCOPED_TRACE(action);
    int status = -1;
    EXPECT_EQ(run("postrm", action, std::string("on-") + action, {}, status), "");
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace parlix

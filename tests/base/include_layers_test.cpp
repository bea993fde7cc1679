// The source folders are layers: a file may include its own folder, the platform interfaces and
// the layers below it, never one above; base, at the bottom, includes no other folder. Inside
// app/ and inside platform/linux/ the sub-folders are layers of their own, in the same way. Only the Linux backends and
// the GTK shell include the desktop's system headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/source_dir.h"

namespace {

namespace fs = std::filesystem;

// Higher numbers sit above lower ones. Platform sits beside the layers: everyone above base may
// use its interfaces, and it may use only base and media itself.
const std::map<std::string, int> kRank = {
    {"base", 0}, {"library", 1}, {"media", 2}, {"speech", 3}, {"recording", 4}, {"jobs", 5}, {"app", 6},
};

// Tells whether a file in one top folder may include a header of another. Platform has no rank, so
// both of its cases must be settled before the lookup. For the rest the target must rank strictly
// lower: recording (4) may include speech (3) but not jobs (5). A folder without a rank is refused
// in either role, so a new folder needs an entry in kRank before it can take part.
bool may_include(const std::string& from, const std::string& to) {
  if (from == to) return true;
  if (to == "platform") return from != "base";
  if (from == "platform") return to == "base" || to == "media";
  auto f = kRank.find(from), t = kRank.find(to);
  return f != kRank.end() && t != kRank.end() && t->second < f->second;
}

// app/'s sub-folders, higher above lower; "" is the files in app/ itself.
const std::map<std::string, int> kAppRank = {
    {"", 0}, {"account", 1}, {"system", 2}, {"commands", 3}, {"bridge", 4}, {"tray", 5}, {"setup", 6}, {"gtk", 7},
};

// platform/linux/'s facilities, higher above lower; "" is the files that combine them (the
// factory and the permission probe).
const std::map<std::string, int> kLinuxRank = {
    {"desktop", 0}, {"pulse", 1}, {"keys", 2}, {"x11", 3}, {"portal", 4}, {"wayland", 5}, {"", 6},
};

// The rank rule without the platform exception, shared by the two sub-folder tables. Equal names
// pass before the lookup, so even an unranked folder may include its own files.
bool may_include_among(const std::map<std::string, int>& ranks, const std::string& from, const std::string& to) {
  if (from == to) return true;
  auto f = ranks.find(from), t = ranks.find(to);
  return f != ranks.end() && t != ranks.end() && t->second < f->second;
}

// Files in app/ itself have rank 0: each ranked sub-folder may include them, and they may include
// none of those.
bool may_include_in_app(const std::string& from, const std::string& to) {
  return may_include_among(kAppRank, from, to);
}

// Here the empty name ranks highest, the reverse of app/: the files in platform/linux/ itself may
// include each facility, and no facility may include them.
bool may_include_in_linux(const std::string& from, const std::string& to) {
  return may_include_among(kLinuxRank, from, to);
}

// The sub-folder of a path below a folder ("" for a file in the folder itself).
std::string sub_folder(const fs::path& below) {
  // A path with a single component is a bare file name: "main_thread.cpp" gives "", while
  // "tray/tray_menu.h" gives "tray". The path must not be empty, because its begin iterator is
  // advanced before the comparison.
  return std::next(below.begin()) == below.end() ? std::string() : below.begin()->string();
}

// Expects a path below src/. The prefixes end in a slash, so a folder whose name merely starts the
// same way does not qualify.
bool may_include_system_header(const fs::path& relative) {
  const std::string text = relative.generic_string();
  return text.starts_with("platform/linux/") || text.starts_with("app/gtk/") || text == "main.cpp";
}

// The offending line is kept as text so that the test's message can show it beside the file name.
struct Violation {
  std::string file;
  std::string line;
};

// Whether the include on `line` of the file at `relative` (below src/) breaks a rule.
bool breaks_a_rule(const fs::path& relative, const std::string& line) {
  // The patterns are static because this function runs for each line of the source tree and
  // building a regex is costly. This one captures the first folder of a quoted include; a quoted
  // name without a folder does not match and is left alone.
  static const std::regex project_include(R"(^\s*#\s*include\s+"([a-z_]+)/)");
  // The raw string needs the delimiter "re" because the pattern itself contains a closing
  // parenthesis followed by a quote, which would end a plain raw string.
  static const std::regex app_include(R"re(^\s*#\s*include\s+"app/([^"]+)")re");
  static const std::regex linux_include(R"re(^\s*#\s*include\s+"platform/linux/([^"]+)")re");
  // Only the start of the header name is compared, so "webkit" covers each header whose path
  // begins with it.
  static const std::regex system_include(
      R"(^\s*#\s*include\s+<(gtk/|gdk/|webkit|pulse/|X11/|libsecret/|libnotify/|libayatana))");
  const std::string folder = relative.begin()->string();
  std::smatch m;
  // Compares top folders only. Two files in app/ have the same top folder and pass here, which is
  // why the finer checks below are needed.
  if (std::regex_search(line, m, project_include) && !may_include(folder, m[1].str())) return true;
  // Both sides are reduced to the part below app/ first. For app/tray/tray_menu.cpp that is
  // tray/tray_menu.cpp, so its sub-folder is "tray".
  if (folder == "app" && std::regex_search(line, m, app_include) &&
      !may_include_in_app(sub_folder(fs::relative(relative, "app")), sub_folder(m[1].str())))
    return true;
  const std::string generic = relative.generic_string();
  // The same step for the Linux backends: a file in x11 (3) that includes a wayland (5) header is
  // caught here, although both lie in platform.
  if (generic.starts_with("platform/linux/") && std::regex_search(line, m, linux_include) &&
      !may_include_in_linux(sub_folder(fs::relative(relative, "platform/linux")), sub_folder(m[1].str())))
    return true;
  return std::regex_search(line, system_include) && !may_include_system_header(relative);
}

// Reads each header and source file below src/ and tests it line by line without preprocessing, so
// an include in an inactive #if block counts too.
std::vector<Violation> violations() {
  const fs::path src = parlix::testing::source_dir() / "src";
  std::vector<Violation> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const fs::path relative = fs::relative(entry.path(), src);
    // Lies in no layer: its first path component would be its own name, which has no rank, so an
    // include of an app/ header would be reported.
    if (relative == "main.cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line))
      if (breaks_a_rule(relative, line)) found.push_back({relative.generic_string(), line});
  }
  return found;
}

TEST(IncludeLayers, RuleTable) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  // Most neighbours appear in both directions, so a comparison turned the wrong way round fails.
  // Platform is tried as source and as target because it bypasses the ranks.
  const Case cases[] = {
      {"app", "jobs", true},          {"recording", "jobs", false}, {"recording", "speech", true},
      {"speech", "recording", false}, {"speech", "media", true},    {"media", "speech", false},
      {"library", "media", false},    {"media", "library", true},   {"base", "library", false},
      {"library", "platform", true},  {"platform", "base", true},   {"platform", "library", false},
      {"base", "platform", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(may_include(c.from, c.to), c.allowed);
  }
}

// Walks down the chain of sub-folders pair by pair, with the reverse of each step refused, and
// checks that an unknown name is refused on either side.
TEST(IncludeLayers, AppRuleTable) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"gtk", "setup", true},        {"setup", "gtk", false},       {"setup", "tray", true},
      {"tray", "setup", false},      {"tray", "bridge", true},      {"bridge", "tray", false},
      {"bridge", "commands", true},  {"commands", "bridge", false}, {"commands", "system", true},
      {"system", "commands", false}, {"system", "account", true},   {"account", "system", false},
      {"account", "", true},         {"", "account", false},        {"commands", "", true},
      {"", "bridge", false},         {"unknown", "", false},        {"", "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(may_include_in_app(c.from, c.to), c.allowed);
  }
}

// Shows the empty name at the top: it may include wayland, and wayland may not include it.
TEST(IncludeLayers, LinuxRuleTable) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"", "wayland", true},     {"wayland", "", false},     {"wayland", "portal", true}, {"portal", "wayland", false},
      {"portal", "x11", true},   {"x11", "portal", false},   {"x11", "keys", true},       {"keys", "x11", false},
      {"keys", "desktop", true}, {"desktop", "keys", false}, {"pulse", "desktop", true},  {"desktop", "pulse", false},
      {"unknown", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(may_include_in_linux(c.from, c.to), c.allowed);
  }
}

// Tests the text matching and the rules together. The paths are only compared as names, so the
// files need not exist.
TEST(IncludeLayers, IncludeLinesAgainstTheRules) {
  struct Case {
    const char* file;
    const char* line;
    bool breaks;
  };
  const Case cases[] = {
      {"app/bridge/page_channel.cpp", R"(#include "app/setup/setup_step.h")", true},
      {"app/setup/setup_step.h", R"(#include "app/bridge/event_emitter.h")", false},
      {"app/main_thread.cpp", R"(#include "app/tray/tray_menu.h")", true},
      {"app/tray/tray_controller.h", R"(#include "app/main_thread.h")", false},
      {"app/commands/command_table.cpp", R"(#include "app/commands/command_args.h")", false},
      {"app/session_audio.cpp", R"(#include "app/settings_snapshot.h")", false},
      {"recording/dictation.cpp", R"(#include "app/main_thread.h")", true},
      {"app/tray/tray_menu.cpp", R"(#include "recording/hotkeys.h")", false},
      {"library/choosers.cpp", "#include <gtk/gtk.h>", true},
      {"app/gtk/shell.cpp", "#include <gtk/gtk.h>", false},
      {"platform/linux/x11/x_display.cpp", R"(#include "platform/linux/wayland/sway_focus.h")", true},
      {"platform/linux/wayland/sway_focus.cpp", R"(#include "platform/linux/x11/x_display.h")", false},
      {"platform/linux/make_platform.cpp", R"(#include "platform/linux/pulse/pulse.h")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.line);
    EXPECT_EQ(breaks_a_rule(c.file, c.line), c.breaks);
  }
}

// Each violation is reported as a failure of its own, so one run lists them all instead of
// stopping at the first.
TEST(IncludeLayers, NoIncludePointsUpALayer) {
  const auto found = violations();
  for (const auto& v : found) ADD_FAILURE() << v.file << ": " << v.line;
  EXPECT_TRUE(found.empty());
}

}  // namespace

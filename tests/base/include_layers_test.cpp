// The source folders are layers: a file may include its own folder, the platform interfaces and
// the layers below it, never one above; base, at the bottom, includes no other folder. Only the Linux backends and the
// GTK shell include the desktop's system headers.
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

bool may_include(const std::string& from, const std::string& to) {
  if (from == to) return true;
  if (to == "platform") return from != "base";
  if (from == "platform") return to == "base" || to == "media";
  auto f = kRank.find(from), t = kRank.find(to);
  return f != kRank.end() && t != kRank.end() && t->second < f->second;
}

bool may_include_system_header(const fs::path& relative) {
  const std::string text = relative.generic_string();
  return text.starts_with("platform/linux/") || text.starts_with("app/gtk/") || text == "main.cpp";
}

struct Violation {
  std::string file;
  std::string line;
};

std::vector<Violation> violations() {
  const fs::path src = parlix::testing::source_dir() / "src";
  const std::regex project_include(R"(^\s*#\s*include\s+"([a-z_]+)/)");
  const std::regex system_include(
      R"(^\s*#\s*include\s+<(gtk/|gdk/|webkit|pulse/|X11/|libsecret/|libnotify/|libayatana))");
  std::vector<Violation> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const fs::path relative = fs::relative(entry.path(), src);
    if (relative == "main.cpp") continue;
    const std::string folder = relative.begin()->string();
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, project_include) && !may_include(folder, m[1].str())) {
        found.push_back({relative.generic_string(), line});
      } else if (std::regex_search(line, system_include) && !may_include_system_header(relative)) {
        found.push_back({relative.generic_string(), line});
      }
    }
  }
  return found;
}

TEST(IncludeLayers, RuleTable) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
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

TEST(IncludeLayers, NoIncludePointsUpALayer) {
  const auto found = violations();
  for (const auto& v : found) ADD_FAILURE() << v.file << ": " << v.line;
  EXPECT_TRUE(found.empty());
}

}  // namespace

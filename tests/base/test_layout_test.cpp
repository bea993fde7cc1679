// Every test file sits at the path of the source it tests: tests/<dir>/<module>_test.cpp (or
// _it.cpp) for src/<dir>/<module>.cpp, or <module>_<aspect>_test.cpp when one module has more
// than one. The few tests that drive no single module are listed below, each with why, so a
// test put anywhere else, or named after a module that has gone, is found at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/source_dir.h"

namespace {

namespace fs = std::filesystem;

struct Scenario {
  std::string_view path;  // below tests/
  std::string_view why;
};

const Scenario kScenarios[] = {
    {"base/include_layers_test.cpp", "reads every source's includes against the layers"},
    {"base/test_layout_test.cpp", "reads where every test file sits"},
    {"base/temp_home_test.cpp", "tests the tests' own temporary home (tests/support/temp_home)"},
    {"app/install_it.cpp", "the install rules of the build, through cmake --install"},
    {"app/package_it.cpp", "the Debian package made from the build"},
    {"app/startup_it.cpp", "the shipped executable from outside: its log, hand-over and quit"},
    {"app/setup/owed_pieces_test.cpp", "a recording's owed pieces through the whole set-up application"},
    {"app/setup/session_rename_test.cpp", "a rename during running jobs through the whole set-up application"},
    {"app/setup/push_to_talk_it.cpp", "push-to-talk through the whole set-up application on the real desktop"},
    {"app/setup/whole_app_it.cpp", "the whole application on the real desktop services"},
    {"app/setup/shutdown_it.cpp", "a termination signal during a recording, through the test host"},
};

// The folders below tests/ that hold no tests of a module of their own: the helpers, the test
// host's program and the fuzzer.
const std::set<std::string> kNoModuleTests = {"support", "host", "fuzz"};

bool is_test_file(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.ends_with("_test.cpp") || name.ends_with("_it.cpp");
}

std::string module_stem(const fs::path& file) {
  std::string stem = file.stem().string();
  for (std::string_view kind : {"_test", "_it"})
    if (stem.ends_with(kind)) return stem.substr(0, stem.size() - kind.size());
  return stem;
}

// The module a test at `relative` (below tests/) tests: the whole stem first, then the stem cut
// back at each underscore, so files_mode_test.cpp names src/base/files.cpp.
bool names_a_source(const fs::path& src, const fs::path& relative) {
  const fs::path folder = src / relative.parent_path();
  std::string stem = module_stem(relative);
  while (!stem.empty()) {
    if (fs::exists(folder / (stem + ".cpp")) || fs::exists(folder / (stem + ".h"))) return true;
    const auto cut = stem.rfind('_');
    if (cut == std::string::npos) break;
    stem.resize(cut);
  }
  return false;
}

bool is_scenario(const fs::path& relative) {
  return std::ranges::any_of(kScenarios, [&](const Scenario& s) { return relative.generic_string() == s.path; });
}

std::vector<fs::path> test_files(const fs::path& tests) {
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(tests); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), tests);
    if (it.depth() == 0 && it->is_directory() && kNoModuleTests.contains(relative.string())) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && is_test_file(it->path())) found.push_back(relative);
  }
  std::ranges::sort(found);
  return found;
}

TEST(TestLayout, EveryTestFileNamesASourceAtItsPathOrIsAListedScenario) {
  const fs::path root = parlix::testing::source_dir();
  std::vector<std::string> astray;
  for (const auto& relative : test_files(root / "tests"))
    if (!names_a_source(root / "src", relative) && !is_scenario(relative)) astray.push_back(relative.generic_string());
  EXPECT_EQ(astray, std::vector<std::string>{})
      << "move each to tests/<dir>/<module>_test.cpp (or _it.cpp) beside src/<dir>/<module>.cpp, or, if it drives "
         "no single module, list it with why in kScenarios";
}

TEST(TestLayout, EveryListedScenarioIsATestThatNamesNoSource) {
  const fs::path root = parlix::testing::source_dir();
  for (const auto& scenario : kScenarios) {
    SCOPED_TRACE(scenario.path);
    const fs::path relative(scenario.path);
    EXPECT_TRUE(fs::is_regular_file(root / "tests" / relative)) << "gone: take it off the list";
    EXPECT_FALSE(names_a_source(root / "src", relative)) << "it names a source: it needs no place on the list";
  }
}

// The rule itself on made-up folders: what counts as naming a source, and what is not a test.
TEST(TestLayout, AModuleIsTheStemOrTheStemCutAtAnUnderscore) {
  const fs::path src = fs::path(::testing::TempDir()) / ("parlix-test-layout-" + std::to_string(::getpid())) / "src";
  fs::create_directories(src / "base");
  for (const char* file : {"base/files.cpp", "base/only_header.h"}) std::ofstream(src / file).put('\n');
  const struct {
    const char* test;
    bool names;
  } cases[] = {
      {"base/files_test.cpp", true},       {"base/files_mode_test.cpp", true}, {"base/files_it.cpp", true},
      {"base/only_header_test.cpp", true}, {"base/fil_test.cpp", false},       {"base/misc_test.cpp", false},
      {"library/files_test.cpp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    EXPECT_EQ(names_a_source(src, c.test), c.names);
  }
  for (const auto& [name, test] : {std::pair{"x_test.cpp", true},
                                   {"x_it.cpp", true},
                                   {"x_fixture.h", false},
                                   {"shell_quit_child.cpp", false},
                                   {"x_test.h", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_test_file(name), test);
  }
  fs::remove_all(src.parent_path());
}

}  // namespace

#include "app/diagnostic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_home.h"

namespace parlix::app {
namespace {

class DiagnosticLogTest : public testing::TempHome {
 protected:
  // Opens the log onto a scratch descriptor and writes one line through it.
  std::optional<std::filesystem::path> open_and_write(std::string_view line) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto path = open_diagnostic_log(fd);
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
    return path;
  }
};

// Each start begins a new log; the run before is kept as debug.log.1, the one before that is gone.
TEST_F(DiagnosticLogTest, EachStartBeginsANewLogAndKeepsThePreviousOne) {
  const auto expected = root() / "home/.local/state/Parlix/debug.log";
  const auto previous = root() / "home/.local/state/Parlix/debug.log.1";
  const std::string head = "[LOG] Logging to: " + expected.string() + "\n";
  ASSERT_EQ(open_and_write("[A] first run\n"), expected);
  EXPECT_FALSE(std::filesystem::exists(previous));
  ASSERT_EQ(open_and_write("[B] second run\n"), expected);
  ASSERT_EQ(open_and_write("[C] third run\n"), expected);
  EXPECT_EQ(read_file(expected), head + "[C] third run\n");
  EXPECT_EQ(read_file(previous), head + "[B] second run\n");
}

TEST_F(DiagnosticLogTest, FolderFollowsTheEnvironment) {
  struct Case {
    const char* state;
    const char* home;
    std::filesystem::path folder;
  };
  const std::vector<Case> cases = {
      {"/s", "/h", "/s/Parlix"},
      {nullptr, "/h", "/h/.local/state/Parlix"},
      {"relative", "/h", "/h/.local/state/Parlix"},
      {nullptr, nullptr, std::filesystem::temp_directory_path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    c.state ? ::setenv("XDG_STATE_HOME", c.state, 1) : ::unsetenv("XDG_STATE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(diagnostic_log_folder(), c.folder);
  }
}

TEST_F(DiagnosticLogTest, UnwritableFolderLeavesTheDescriptorAlone) {
  const auto blocker = write_file("blocker", "x");
  ::setenv("XDG_STATE_HOME", blocker.c_str(), 1);  // a file where the folder should go
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(open_diagnostic_log(fds[1]), std::nullopt);
  ASSERT_EQ(::write(fds[1], "z", 1), 1);  // still the pipe
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'z');
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace parlix::app

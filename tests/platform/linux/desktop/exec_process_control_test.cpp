#include "platform/linux/desktop/exec_process_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace parlix::platform {
namespace {

using namespace std::chrono_literals;

pid_t child_that_ends_after(std::chrono::milliseconds delay) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::this_thread::sleep_for(delay);
    ::_exit(0);
  }
  return pid;
}

bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A restart replaces the process image under the same id: the web view's helper processes that
// end around it are collected first, so none is left a zombie of the new image.
TEST(ReapChildren, CollectsChildrenThatEndWithinTheLimit) {
  ASSERT_TRUE(no_children_left()) << "the test starts without children";
  ASSERT_GT(child_that_ends_after(0ms), 0);
  ASSERT_GT(child_that_ends_after(200ms), 0);
  EXPECT_EQ(reap_children(60s), 2) << "both children were to be collected within 60 s";
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(reap_children(60s), 0) << "without children it returns at once";
}

TEST(ReapChildren, GivesUpOnAChildThatDoesNotEnd) {
  const pid_t stuck = child_that_ends_after(3600s);
  ASSERT_GT(stuck, 0);
  EXPECT_EQ(reap_children(100ms), 0);
  ASSERT_EQ(::kill(stuck, SIGKILL), 0);
  EXPECT_EQ(reap_children(60s), 1) << "the killed child was to be collected within 60 s";
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace parlix::platform

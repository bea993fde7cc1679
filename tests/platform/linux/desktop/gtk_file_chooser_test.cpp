// Posting to the GTK main thread from a worker: the task runs on the thread that iterates GLib's
// default main context, also when no loop holds that context at the moment of the post (before
// the shell's loop starts, after it has ended). Run on the poster's thread instead, it would make
// GTK calls off the main thread and keep the main loop from acquiring its context.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/linux/desktop/gtk_file_chooser.h"

namespace parlix::platform {
namespace {

TEST(PostToDefaultMainContext, RunsOnTheLoopsThreadWhetherOrNotALoopRunsYet) {
  std::atomic<bool> ran = false;
  std::thread::id ran_on;
  std::thread poster([&] {
    post_to_default_main_context()([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  const auto poster_id = poster.get_id();
  poster.join();
  EXPECT_FALSE(ran) << "the task ran on the posting thread";
  // This thread now plays the main loop.
  while (!ran) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_NE(ran_on, poster_id);
}

}  // namespace
}  // namespace parlix::platform

/*
 * Checks that dropped URIs become local paths, with escapes decoded and an empty host or localhost
 * accepted, while web links, other hosts and malformed text are skipped.
 */
#include "app/gtk/file_drop.h"

#include <gtest/gtest.h>

namespace parlix::app::gtk {
namespace {

TEST(FileDrop, LocalPathsAreDecodedAndOtherUrisLeftOut) {
  const char* uris[] = {"file:///home/u/Music/interview%202.m4a",
                        "https://example.invalid/talk.mp3",
                        "file://localhost/tmp/caf%C3%A9.wav",
                        "file://nas/share/remote.mp3",
                        "not a uri",
                        nullptr};
  EXPECT_EQ(local_paths(uris), (std::vector<std::string>{"/home/u/Music/interview 2.m4a", "/tmp/café.wav"}));
  // A null list counts as empty.
  EXPECT_TRUE(local_paths(nullptr).empty());
}

}  // namespace
}  // namespace parlix::app::gtk

/*
 * An atomic write over an existing file keeps that file's permission bits: one set to 0600 is
 * still 0600 once its content is new.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/temp_home.h"

namespace parlix::files {
namespace {

class WriteAtomicMode : public testing::TempHome {};

TEST_F(WriteAtomicMode, ReplacedFileKeepsItsPermissionBits) {
  const auto path = write_file("private.json", "old");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(write_atomic(path, "new", "json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), "new");
}

}  // namespace
}  // namespace parlix::files

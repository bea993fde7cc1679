#include "support/temp_home.h"

#include <cstdlib>
#include <filesystem>

namespace parlix::testing {
namespace {

namespace fs = std::filesystem;

// Members of a fixture are built before SetUp; they see the temporary home already.
class TempHomeMembers : public TempHome {
 protected:
  const fs::path config_seen = config_dir();
  const bool config_existed = fs::is_directory(config_dir());
  const std::string home_seen = std::getenv("HOME");
};

TEST_F(TempHomeMembers, TheHomeExistsFromConstruction) {
  EXPECT_TRUE(config_existed);
  EXPECT_EQ(home_seen, home().string());
  EXPECT_EQ(config_seen.parent_path(), home());
  EXPECT_TRUE(config_seen.string().starts_with(root().string()));
}

}  // namespace
}  // namespace parlix::testing

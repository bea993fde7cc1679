// Tokens are 32 hex digits and never the same twice.
#include "base/random_token.h"

#include <gtest/gtest.h>

#include <set>

namespace parlix {
namespace {

TEST(RandomToken, Is128BitsOfHexAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string token = random_token();
    ASSERT_EQ(token.size(), 32u) << token;
    ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    ASSERT_TRUE(seen.insert(token).second) << token;
  }
}

}  // namespace
}  // namespace parlix

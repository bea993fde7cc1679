/*
 * Pins down how version texts are parsed and ordered. One table parses both sides of a pair and
 * compares them in both directions, the other lists texts that parse() must refuse with an empty
 * result.
 */
#include "app/system/semver.h"

#include <gtest/gtest.h>

namespace parlix::semver {
namespace {

TEST(Semver, PrecedenceOfReleasesAndPreReleases) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"1.0.7", "1.0.6", std::strong_ordering::greater},
      {"1.0.6", "1.0.6", std::strong_ordering::equal},
      {"1.0.10", "1.0.9", std::strong_ordering::greater},
      {"2.0.0", "1.99.99", std::strong_ordering::greater},
      {"v1.1.0", "1.0.6", std::strong_ordering::greater},
      {"1.0.7-beta.1", "1.0.7", std::strong_ordering::less},
      {"1.0.7-beta.1", "1.0.6", std::strong_ordering::greater},
      {"1.0.7-alpha", "1.0.7-alpha.1", std::strong_ordering::less},
      {"1.0.7-alpha.1", "1.0.7-alpha.beta", std::strong_ordering::less},
      {"1.0.7-beta.2", "1.0.7-beta.11", std::strong_ordering::less},
      {"1.0.7-rc.1", "1.0.7-beta.11", std::strong_ordering::greater},
      {"1.0.7+build.5", "1.0.7+build.9", std::strong_ordering::equal},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto a = parse(c.a), b = parse(c.b);
    // Both results are dereferenced below, so a text that fails to parse has to end the test here.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare(*a, *b), c.order);
    // Swapping the sides must mirror the answer: less becomes greater, and equal stays equal.
    EXPECT_EQ(compare(*b, *a), 0 <=> compare(*a, *b));
  }
}

TEST(Semver, RefusesWhatIsNoSemanticVersion) {
  // The last text starts with 2^64, one more than the largest number the ordering table parses, so
  // overflow is refused, not wrapped.
  for (const char* text : {"", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0+", "x.y.z",
                           "1.0.0 ", "-1.0.0", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text));
  }
}

}  // namespace
}  // namespace parlix::semver

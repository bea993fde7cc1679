#include <gtest/gtest.h>

#include "base/http_status.h"

namespace parlix {
namespace {

TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(http::reason_phrase(200), "OK");
  EXPECT_EQ(http::reason_phrase(413), "Payload Too Large");
  EXPECT_EQ(http::reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http::reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http::reason_phrase(599), "");
}

}  // namespace
}  // namespace parlix

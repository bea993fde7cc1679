#include <gtest/gtest.h>

#include <string_view>

#include "base/http_status.h"

namespace parlix {
namespace {

struct PhraseCase {
  int status;
  std::string_view phrase;
};

// The first and last of the table, codes on either side of a gap, and codes outside it: a
// search that slips by one or runs off either end returns a neighbour's phrase.
TEST(HttpStatus, ReasonPhrases) {
  const PhraseCase cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {226, "IM Used"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {413, "Payload Too Large"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {503, "Service Unavailable"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {-1, ""},
      {0, ""},
      {99, ""},
      {104, ""},
      {209, ""},
      {306, ""},
      {425, ""},
      {509, ""},
      {512, ""},
      {599, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::reason_phrase(c.status), c.phrase) << c.status;
}

TEST(HttpStatus, StatusTextNamesUnknownCodes) {
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace parlix

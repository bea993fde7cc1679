/*
 * Covers how an access token is obtained: finding the credentials file, exchanging its refresh
 * token at the token endpoint and reusing the result until it nears expiry. The tests put a
 * credentials file in the temporary home, script the /token reply, and count requests to tell a
 * cached token from a newly fetched one. Time moves only when a test advances the fake clock, so
 * expiry limits are checked to the second. The cache is also tested directly, apart from the
 * network exchange.
 */
#include "speech/google_auth.h"

#include <gtest/gtest.h>

#include <thread>

#include "google_fixture.h"

namespace parlix::vertex {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

class GoogleAuthTest : public testing::GoogleFixture {};

// The steps build on each other: nothing found, then the home file, then a variable naming a file
// that does not exist, which falls back to the home file, and last a variable naming a real file,
// which wins. The fixture's TearDown restores the variable.
TEST_F(GoogleAuthTest, CredentialsFileLookup) {
  EXPECT_FALSE(adc_file_path());

  const auto home_file = write_home_credentials(testing::kAuthorizedUser);
  EXPECT_EQ(adc_file_path(), home_file);

  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", (root() / "missing.json").c_str(), 1);
  EXPECT_EQ(adc_file_path(), home_file);

  const auto env_file = write_file("elsewhere/creds.json", testing::kAuthorizedUser);
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", env_file.c_str(), 1);
  EXPECT_EQ(adc_file_path(), env_file);
}

// A token is fresh only while more than 300 s remain. Stored for 1000 s, it is still returned
// after 699 s with 301 s left, and refused one second later at exactly 300 s.
TEST_F(GoogleAuthTest, CacheIsStaleWithinTheMarginAndLifetimeIsCapped) {
  TokenCache cache(clock);
  EXPECT_FALSE(cache.fresh_token());

  cache.store("a", 1000);
  clock.advance(699s);  // expires 301 s from now
  EXPECT_EQ(cache.fresh_token(), "a");
  clock.advance(1s);  // exactly 300 s from now
  EXPECT_FALSE(cache.fresh_token());

  cache.store("b", std::nullopt);  // 3600 s
  clock.advance(3299s);
  EXPECT_EQ(cache.fresh_token(), "b");
  clock.advance(1s);
  EXPECT_FALSE(cache.fresh_token());

  // The largest 64-bit lifetime would overflow if added to a clock reading as it stands. Capping
  // it keeps the token usable now and makes it stale once the cap less the margin has passed.
  cache.store("c", UINT64_MAX);
  EXPECT_EQ(cache.fresh_token(), "c");
  clock.advance(kMaxTokenLifetime - kTokenRefreshMargin);
  EXPECT_FALSE(cache.fresh_token());
}

TEST_F(GoogleAuthTest, ExchangesTheRefreshTokenAndReusesTheResult) {
  sign_in();
  auto token = tokens.get_access_token();
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(*token, "tok");

  const auto sent = server.requests_to("/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "client_id=cid&client_secret=csecret&refresh_token=rtok&grant_type=refresh_token");
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
  // The client's identity travels in the form body, so the exchange carries no authorization
  // header of its own.
  EXPECT_FALSE(sent[0].header("authorization"));

  EXPECT_EQ(tokens.get_access_token().value_or(""), "tok");
  EXPECT_EQ(server.requests_to("/token").size(), 1u);

  // The served lifetime is 3599 s; advancing 3299 s leaves exactly the 300 s margin, which is
  // already stale, so a second exchange follows.
  clock.advance(3599s - kTokenRefreshMargin);
  EXPECT_TRUE(tokens.get_access_token());
  EXPECT_EQ(server.requests_to("/token").size(), 2u);
}

TEST_F(GoogleAuthTest, EveryFailureIsOfKindAuth) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Reply reply;
    std::string message;  // a prefix of the message; "{path}" stands for the file's path
    bool requested;
  };
  const std::string long_body(1000, 'x');
  // The first five rows fail on the credentials file alone and must send nothing; the other four
  // reach the endpoint. A negative lifetime is a parse failure and is not treated as an expired
  // token.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, Reply::json("{}"),
       "No ADC credentials found. Run: gcloud auth application-default login", false},
      {"service account", R"({"type":"service_account","client_email":"a@b","private_key":"k"})", Reply::json("{}"),
       "Service-account JWT flow not yet implemented. Use `gcloud auth application-default login` for now.", false},
      {"missing refresh token", R"({"client_id":"c","client_secret":"s"})", Reply::json("{}"),
       "ADC file at {path} is not a recognized credential format (expected authorized_user or service_account)", false},
      {"not json", "nonsense", Reply::json("{}"), "ADC file at {path} is not a recognized", false},
      {"bad status", testing::kAuthorizedUser, Reply::json(long_body, 400),
       "token endpoint 400 Bad Request: " + std::string(300, 'x'), true},
      {"bad reply", testing::kAuthorizedUser, Reply::json(R"({"expires_in":5})"),
       "parse token response: missing field `access_token`", true},
      {"negative lifetime", testing::kAuthorizedUser, Reply::json(R"({"access_token":"t","expires_in":-5})"),
       "parse token response: ", true},
      {"dropped", testing::kAuthorizedUser, Reply::dropped(), "token request: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server and token source per row keep request counts and cached tokens from carrying over.
    // The server is declared before the hosts override that uses its address, so the override is
    // undone first.
    testing::FakeHttpServer local;
    testing::ScopedHosts at(local.base_url());
    local.on("POST", "/token", c.reply);
    const auto path = root() / "home/.config/gcloud/application_default_credentials.json";
    // The previous row's file would otherwise still be found in the row that expects none.
    std::filesystem::remove(path);
    if (c.file) write_home_credentials(*c.file);
    AccessTokens fresh(clock);

    auto token = fresh.get_access_token();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().code(), "auth");
    std::string expected = c.message;
    if (auto at_path = expected.find("{path}"); at_path != std::string::npos)
      expected.replace(at_path, 6, path.string());
    EXPECT_TRUE(token.error().message.starts_with(expected)) << token.error().message;
    // A prefix check would also accept a longer message, so this row compares the whole text to
    // prove that the 1000-character body was cut to 300.
    if (c.name == std::string("bad status")) {
      EXPECT_EQ(token.error().message, expected);
    }
    EXPECT_TRUE(token.error().to_string().starts_with("auth: "));
    EXPECT_EQ(local.requests_to("/token").size(), c.requested ? 1u : 0u);
  }
}

// The file says service_account but also holds the client id, secret and refresh token. Having
// those three is enough to take the refresh-token route.
TEST_F(GoogleAuthTest, AuthorisedUserKeysWinOverTheTypeField) {
  write_home_credentials(
      R"({"type":"service_account","client_id":"c","client_secret":"s","refresh_token":"r","client_email":"e","private_key":"k"})");
  // An empty second argument leaves expires_in out of the reply.
  serve_token("t2", "");
  EXPECT_EQ(tokens.get_access_token().value_or(""), "t2");
  // No expires_in: good for 3600 s.
  clock.advance(3299s);
  EXPECT_TRUE(tokens.get_access_token());
  EXPECT_EQ(server.requests_to("/token").size(), 1u);
}

// A relay value is refused before any exchange, even though valid credentials are present. Passing
// nullopt takes the ordinary route and yields the token.
TEST_F(GoogleAuthTest, RelayModeHasNoUserToken) {
  sign_in();
  auto relayed = tokens.get_access_token_cached(std::string("relay"));
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error().to_string(),
            "auth: Relay mode has no user OAuth2 token; fall back to Direct for storage access");
  EXPECT_TRUE(server.requests_to("/token").empty());
  EXPECT_EQ(tokens.get_access_token_cached(std::nullopt).value_or(""), "tok");
}

// Refreshes are not merged: two callers that both find the cache empty each make their own
// request, and both get a usable token.
TEST_F(GoogleAuthTest, TwoRefreshesAtOnceBothSucceed) {
  write_home_credentials(testing::kAuthorizedUser);
  // Atomic because the handler may run for both requests at the same time; the number makes the
  // two tokens differ.
  std::atomic<int> issued = 0;
  server.on("POST", "/token", [&](const testing::RecordedRequest&) {
    Reply r = Reply::json(R"({"access_token":"t)" + std::to_string(++issued) + R"(","expires_in":3600})");
    // Holds each reply back so that the second thread starts before the first has stored a token.
    // Without the overlap the second caller could be served from the cache and just one request
    // would be counted.
    r.delay = 150ms;
    return r;
  });
  std::string first, second;
  std::jthread a([&] { first = tokens.get_access_token().value_or(""); });
  std::jthread b([&] { second = tokens.get_access_token().value_or(""); });
  a.join();
  b.join();
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(second.empty());
  EXPECT_EQ(server.requests_to("/token").size(), 2u);
  const auto cached = tokens.get_access_token().value_or("");
  // Which token stays cached depends on which thread stored last, so either is accepted; the
  // unchanged request count shows that it came from the cache.
  EXPECT_TRUE(cached == first || cached == second);
  EXPECT_EQ(server.requests_to("/token").size(), 2u);
}

}  // namespace
}  // namespace parlix::vertex

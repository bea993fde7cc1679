/*
 * Checks connection warm-up, the keepalive loop, the edit distance function and the smoke test
 * that transcribes a built-in clip. The warm-up tests use ScopedHosts to point the service hosts
 * at a fake server or a closed port, and judge concurrency, timeouts and connection reuse by what
 * the server saw. The smoke tests pass the server's address in the vendor configuration and vary
 * its reply, which shows how far a transcript may stray before it is rejected.
 */
#include "speech/warmup.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"

namespace parlix::warmup {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;
using transcription::VendorConfig;

std::unique_ptr<http::HttpClient> make_client() { return std::move(*http::HttpClient::create()); }

TEST(Warmup, RequestsBothHostsTogetherWithoutAuth) {
  FakeHttpServer server;
  testing::ScopedHosts hosts(server.base_url());
  // Whichever request comes first is not answered while the test runs: the other can only
  // arrive if the two are made together.
  auto calls = std::make_shared<int>(0);  // the server calls handlers one at a time
  // Both paths share the counter, so whichever request arrives first gets the 60 s delay and the
  // other is answered at once.
  auto first_waits = [calls](const testing::RecordedRequest&) {
    Reply reply = Reply::json("{}");
    if ((*calls)++ == 0) reply.delay = 60s;
    return reply;
  };
  const std::string relay_models = fmt::format("/v1/{}/ondrel/groq/models", PARLIX_GATEWAY_ACCOUNT_ID);
  server.on("GET", relay_models, first_waits);
  server.on("GET", "/api/models", first_waits);
  auto client = make_client();
  std::stop_source stop;
  // The 60 s timeout is longer than the 30 s wait below, so a warm-up that made its requests one
  // after the other would still be stuck on the first and fail the test.
  std::jthread warming([&] { warmup_connection(*client, stop.get_token(), 60s); });
  EXPECT_TRUE(server.wait_for_requests(2, 30s));
  // Needed before the join: the delayed request would otherwise hold the thread for up to a
  // minute.
  stop.request_stop();
  warming.join();
  ASSERT_EQ(server.requests_to(relay_models).size(), 1u);
  ASSERT_EQ(server.requests_to("/api/models").size(), 1u);
  for (const auto& r : server.requests()) {
    EXPECT_FALSE(r.header("authorization").has_value());
    EXPECT_FALSE(r.header("cf-aig-authorization").has_value());
  }
}

TEST(Warmup, UnreachableOrSlowHostsEndWithinTheTimeout) {
  auto client = make_client();
  {
    // Nothing listens on this port, so the connection is refused. The warm-up has to absorb that
    // and return.
    testing::ScopedHosts hosts(fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port()));
    const auto start = std::chrono::steady_clock::now();
    warmup_connection(*client);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  FakeHttpServer server;
  testing::ScopedHosts hosts(server.base_url());
  Reply never = Reply::json("{}");
  // Far longer than the 200 ms timeout passed below, so returning within a second shows that the
  // timeout ended the wait.
  never.delay = 10s;
  server.on("GET", "/api/models", never);
  const auto start = std::chrono::steady_clock::now();
  warmup_connection(*client, {}, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Warmup, KeepaliveLoopWarmsEveryPeriodUntilStopped) {
  FakeHttpServer server;
  testing::ScopedHosts hosts(server.base_url());
  server.on("GET", "/api/models", Reply::json("[]"));
  auto client = make_client();
  testing::FakeClock clock;
  // The jthread passes in its own stop token, so request_stop() below ends the loop. If the
  // assertion in between fails, the jthread's destructor still stops and joins it.
  std::jthread loop([&](std::stop_token stop) { run_keepalive_loop(*client, clock, stop); });
  // Two requests per round make ten requests five rounds, enough to see several sleeps.
  ASSERT_TRUE(server.wait_for_requests(10));
  loop.request_stop();
  // Joining first means the loop can add no more sleeps while they are being read.
  loop.join();
  const auto sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::nanoseconds(40s));
  // Pooled: the two warm-up requests run side by side, so two connections carry them all.
  EXPECT_GE(server.requests().size(), 10u);
  EXPECT_LE(server.connection_count(), 2u);
}

// Distances count characters, not UTF-8 bytes. From "größe" to "grosse" is two replacements and
// one insertion, 3 in all, where bytes would give 4. The added "語" counts as 1 although it takes
// three bytes.
TEST(Levenshtein, Distances) {
  EXPECT_EQ(levenshtein("", ""), 0u);
  EXPECT_EQ(levenshtein("", "abc"), 3u);
  EXPECT_EQ(levenshtein("abc", ""), 3u);
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(levenshtein("größe", "grosse"), 3u);
  EXPECT_EQ(levenshtein("日本", "日本語"), 1u);
}

// The server is declared before the configuration because members are initialised in that order
// and the configuration needs the server's address.
class SmokeTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  std::unique_ptr<http::HttpClient> client = make_client();
  VendorConfig config = VendorConfig::for_transcription("custom", "key", "", server.base_url(), "whisper-1");
  // Building the body through the JSON library escapes the text, which the reply containing a tab
  // depends on.
  void reply_text(std::string text) {
    server.on("POST", "/audio/transcriptions", Reply::json(json::dump(json::Json{{"text", text}})));
  }
};

TEST_F(SmokeTest, SendsTheBuiltInClip) {
  reply_text("This is a test.");
  auto r = smoke_test_pipeline(*client, config);
  ASSERT_TRUE(r.has_value()) << r.error().to_log_string();
  EXPECT_EQ(*r, "This is a test.");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("authorization").value_or(""), "Bearer key");
  const auto parts = req.multipart();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].file_name, "smoke-test.wav");
  EXPECT_EQ(parts[0].content_type, "audio/wav");
  // The exact size and the data chunk's offset pin the embedded clip. With the chunk's 8-byte
  // header at 4088, the samples start at byte 4096 and take up 31156 bytes.
  ASSERT_EQ(parts[0].data.size(), 35252u);
  EXPECT_EQ(parts[0].data.substr(0, 4), "RIFF");
  EXPECT_EQ(parts[0].data.find("data"), 4088u);
  EXPECT_EQ(parts[1].data, "whisper-1");
  EXPECT_EQ(parts[2].data, "json");
  EXPECT_EQ(parts[3].name, "language");
  EXPECT_EQ(parts[3].data, "en");
}

// The reply is compared with "this is a test" after case, punctuation and extra whitespace are
// evened out. A distance of 3 still passes, as when "a" becomes "the" or the three spaces are
// missing; the smallest failing distance here is 6. An empty reply is 14 away, the full length of
// the sentence.
TEST_F(SmokeTest, DistanceRule) {
  struct Case {
    std::string reply;
    std::optional<std::size_t> failing_distance;  // nullopt: passes
  } cases[] = {
      {"This is a test.", std::nullopt},
      {"this is a tesd", std::nullopt},
      {"this is the test", std::nullopt},
      {"thisisatest", std::nullopt},
      {"  THIS, is   a\ttest!  ", std::nullopt},
      {"Thank you for watching.", 16},  // not filtered here
      {"dit is een test", 6},
      {"", 14},
      {"this is a test this is a test", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    reply_text(c.reply);
    auto r = smoke_test_pipeline(*client, config);
    if (!c.failing_distance) {
      EXPECT_TRUE(r.has_value()) << r.error().to_log_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "other");
    // The message quotes the reply as received, not the evened-out form used for the distance.
    EXPECT_EQ(r.error().to_log_string(), fmt::format("smoke-test content mismatch (got {}, distance {} from expected)",
                                                     text::debug_quoted(c.reply), *c.failing_distance));
  }
  // Repeats the empty reply against a literal, so the quoting is checked without going through
  // debug_quoted().
  reply_text("");
  EXPECT_EQ(smoke_test_pipeline(*client, config).error().to_log_string(),
            R"(smoke-test content mismatch (got "", distance 14 from expected))");
}

// A smoke test that cannot get a transcript reports the transcription error codes, so a rejected
// key and an unreachable host stay distinguishable from a content mismatch.
TEST_F(SmokeTest, FailuresAreClassifiedLikeTranscription) {
  server.on("POST", "/audio/transcriptions", Reply::json(R"({"error":"bad key"})", 401));
  EXPECT_EQ(smoke_test_pipeline(*client, config).error().code(), "unauthorized");
  config.base_url = fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port());
  EXPECT_EQ(smoke_test_pipeline(*client, config).error().code(), "network");
}

}  // namespace
}  // namespace parlix::warmup

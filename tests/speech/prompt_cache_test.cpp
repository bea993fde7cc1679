/*
 * Tests the on-disk cache of prompt templates: storing a service reply, looking a template up by
 * kind and language, and refreshing over HTTP. Each test works in a temporary home, so the cache
 * file starts out absent. The recurring rule is that a failed store or refresh leaves the earlier
 * file intact, which tests prove by comparing its contents before and after. Lookups report
 * trouble simply as no result, whereas stores and refreshes return an error whose prefix names the
 * stage that failed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "speech/prompt_cache.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::prompt_cache {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// A fixed instant with a microsecond part, so the expected time stamp can be written out as a
// literal.
const system_clock::time_point kNow =
    sys_days{year{2025} / 3 / 7} + hours(13) + minutes(5) + seconds(9) + microseconds(123456);

class PromptCacheTest : public parlix::testing::TempHome {
 protected:
  // Built separately from cache_path(), so the two can be compared.
  fs::path file() const { return config_dir() / "ondrel" / "prompts_cache.json"; }
};

TEST_F(PromptCacheTest, PathIsUnderOndrelAndFolderIsCreated) {
  EXPECT_EQ(cache_path(), file());
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
}

TEST(Rfc3339Utc, MicrosecondsAndOffset) {
  EXPECT_EQ(rfc3339_utc(kNow), "2025-03-07T13:05:09.123456+00:00");
  // The six fractional digits are written even when they are zero, and the offset is spelled
  // +00:00, not Z.
  EXPECT_EQ(rfc3339_utc(sys_days{year{1999} / 12 / 31}), "1999-12-31T00:00:00.000000+00:00");
}

// The reply gives neither an entry version nor a date, so 0 and an empty string are filled in. The
// exact text pins the key order, the two-space indent and the lack of a final newline.
TEST_F(PromptCacheTest, MinimalReplyIsStoredWithDefaultsAndLookedUp) {
  const auto n = store_reply(R"({"version":"2","upgrade":{"nl":{"template":"T"}}})", kNow);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"fetched_at\": \"2025-03-07T13:05:09.123456+00:00\",\n"
            "  \"version\": \"2\",\n"
            "  \"upgrade\": {\n"
            "    \"nl\": {\n"
            "      \"template\": \"T\",\n"
            "      \"version\": 0,\n"
            "      \"updated_at\": \"\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(get_template("upgrade", "nl"), "T");
  // The temporary file next to the cache must be gone once a store has succeeded.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

// The time stamp comes from the caller, whatever the service sent. The result counts templates
// over all kinds, here 3 for upgrade plus 3 for summary, and the unknown field "extra" does no
// harm.
TEST_F(PromptCacheTest, ServiceFetchedAtIsReplacedAndCountsAllKinds) {
  const auto n = store_reply(R"({"fetched_at":"yesterday","version":"7",
      "upgrade":{"nl":{"template":"a"},"en":{"template":"b"},"de":{"template":"c"}},
      "summary":{"nl":{"template":"d","version":3,"updated_at":"2025-02-01","extra":true},
                 "fr":{"template":"e"},"es":{"template":"f"}}})",
                             kNow);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 6u);
  const auto stored = parse_cache(read_file(file()));
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->fetched_at, "2025-03-07T13:05:09.123456+00:00");
  EXPECT_EQ(stored->templates.at("summary").at("nl"), (PromptEntry{"d", 3, "2025-02-01"}));
}

TEST_F(PromptCacheTest, LookupMissesGiveNothing) {
  EXPECT_EQ(get_template("upgrade", "nl"), std::nullopt);  // no file yet
  ASSERT_TRUE(
      store_reply(R"({"upgrade":{"nl":{"template":"T"},"en":{"template":"   "},"de":{"template":" D\n"}}})", kNow));
  struct Case {
    const char* kind;
    const char* language;
    std::optional<std::string> result;
  };
  // Kind and language must match exactly, including case. A template of nothing but spaces counts
  // as missing, while one with text keeps its surrounding whitespace. "version" is a label beside
  // the kinds, so asking for it as a kind finds nothing.
  const Case cases[] = {
      {"upgrade", "nl", "T"},          {"upgrade", "de", " D\n"},  // returned untrimmed
      {"upgrade", "en", std::nullopt}, {"upgrade", "pt", std::nullopt}, {"upgrade", "NL", std::nullopt},
      {"summary", "nl", std::nullopt}, {"Upgrade", "nl", std::nullopt}, {"version", "nl", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.language);
    EXPECT_EQ(get_template(c.kind, c.language), c.result);
  }
  // Deleting the file takes effect at the next lookup, so no template may be served from memory.
  fs::remove(file());
  EXPECT_EQ(get_template("upgrade", "nl"), std::nullopt);
}

TEST_F(PromptCacheTest, MalformedRepliesAreRejectedAndTheOldCacheStays) {
  ASSERT_TRUE(store_reply(R"({"version":"1","upgrade":{"nl":{"template":"old"}}})", kNow));
  const std::string before = read_file(file());
  // Top-level keys other than version and fetched_at are read as kinds, which is why "count":5
  // fails. An entry version must be a whole number that fits 32 unsigned bits; 4294967296 is one
  // too large. Repeated keys are refused, and a wrongly typed fetched_at fails even though its
  // value would be replaced.
  const char* bad[] = {
      R"({"count":5,"upgrade":{"nl":{"template":"x"}}})",
      R"({"version":2,"upgrade":{"nl":{"template":"x"}}})",
      R"({"fetched_at":1})",
      R"({"upgrade":{"nl":{"version":1}}})",
      R"({"upgrade":{"nl":{"template":7}}})",
      R"({"upgrade":{"nl":{"template":"x","version":-1}}})",
      R"({"upgrade":{"nl":{"template":"x","version":4294967296}}})",
      R"({"upgrade":{"nl":{"template":"x","version":"3"}}})",
      R"({"upgrade":{"nl":{"template":"x","version":1.5}}})",
      R"({"upgrade":{"nl":{"template":"x","updated_at":5}}})",
      R"({"upgrade":{"nl":"x"}})",
      R"({"upgrade":{"nl":{"template":"x"},"nl":{"template":"y"}}})",
      R"([])",
      "not json",
      "",
  };
  for (const char* reply : bad) {
    SCOPED_TRACE(reply);
    const auto n = store_reply(reply, kNow);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().starts_with("parse: ")) << n.error();
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(get_template("upgrade", "nl"), "old");
}

TEST_F(PromptCacheTest, CorruptOrWrongVersionFileGivesNothing) {
  // The stored file is parsed as strictly as a reply: one bad field anywhere discards the whole
  // set, even when the requested template itself is readable.
  const char* files[] = {
      "{\"upgrade\": {\"nl\": {\"template\": \"T\"",          // cut short
      R"({"upgrade":{"nl":{"template":"T","version":-3}}})",  // entry version out of range
      R"({"version":3,"upgrade":{"nl":{"template":"T"}}})",   // set version not a label
      "{\"upgrade\":{\"nl\":{\"template\":\"\xff\"}}}",       // not UTF-8
  };
  for (const char* content : files) {
    SCOPED_TRACE(content);
    // write_file takes a path below the temporary root, so the absolute cache path is made
    // relative first.
    write_file(file().lexically_relative(root()), content);
    EXPECT_EQ(get_template("upgrade", "nl"), std::nullopt);
  }
  fs::remove(file());
  // A folder in the cache file's place cannot be read as a file, and this too must end as a plain
  // miss.
  fs::create_directory(file());
  EXPECT_EQ(get_template("upgrade", "nl"), std::nullopt);
}

TEST_F(PromptCacheTest, WriteFailureIsReportedAndTheOldCacheStays) {
  ASSERT_TRUE(store_reply(R"({"upgrade":{"nl":{"template":"old"}}})", kNow));
  // A folder in the temporary file's place makes the write fail, whoever runs the test.
  fs::create_directories(file().string() + ".tmp/blocker");
  const auto n = store_reply(R"({"upgrade":{"nl":{"template":"new"}}})", kNow);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().starts_with("write: ")) << n.error();
  // The new text goes to the temporary file first, so a failure there never touches the cache that
  // lookups read.
  EXPECT_EQ(get_template("upgrade", "nl"), "old");
}

// Each reply pairs its version with one repeated letter, for instance version 3 with 20000 times
// 'd'. A file mixed from two saves would break that pairing or fail to parse; any of the eight may
// win.
TEST_F(PromptCacheTest, ConcurrentSavesLeaveOneCompleteCache) {
  std::vector<std::string> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(R"({"version":")" + std::to_string(i) + R"(","upgrade":{"nl":{"template":")" +
                      std::string(20000, static_cast<char>('a' + i)) + R"("}}})");
  }
  std::vector<std::jthread> threads;
  // The lambdas hold references into replies, so that vector must be complete before the first
  // thread starts and must outlive them all.
  for (const auto& r : replies) threads.emplace_back([&r] { ASSERT_TRUE(store_reply(r, kNow)); });
  // Destroying a jthread joins it, so every save has finished before the file is read.
  threads.clear();
  const auto stored = parse_cache(read_file(file()));
  ASSERT_TRUE(stored.has_value()) << stored.error();
  const int i = std::stoi(stored->version);
  EXPECT_EQ(stored->templates.at("upgrade").at("nl").template_text, std::string(20000, static_cast<char>('a' + i)));
}

// Adds a local server and clock for the refresh tests. The server comes first because hosts takes
// its address during construction.
class PromptFetchTest : public PromptCacheTest {
 protected:
  parlix::testing::FakeHttpServer server;
  parlix::testing::ScopedHosts hosts{server.base_url()};
  parlix::testing::FakeClock clock;
};

TEST_F(PromptFetchTest, RefreshStoresTheReplyAndStampsTheFetchTime) {
  // fetch_and_store takes the fetch time from the clock's wall time, which makes the stamp checked
  // below predictable.
  clock.set_wall(kNow);
  server.on("GET", "/api/prompts",
            parlix::testing::Reply::json(R"({"version":"7","upgrade":{"nl":{"template":"T"},"en":{"template":"E"}}})"));
  const auto n = fetch_and_store(clock);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(get_template("upgrade", "en"), "E");
  EXPECT_NE(read_file(file()).find("\"2025-03-07T13:05:09.123456+00:00\""), std::string::npos);

  const auto requests = server.requests_to("/api/prompts");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The request is a bare GET: no query and no credentials are sent.
  EXPECT_EQ(requests[0].query, "");
  EXPECT_FALSE(requests[0].header("authorization").has_value());
}

// A success status and the start of a body, then the connection ends.
parlix::testing::Reply cut_off_reply() {
  auto reply = parlix::testing::Reply::stream({R"({"upgrade":{"nl":)"}, "application/json");
  reply.cut_after_chunks = true;
  return reply;
}

// An HTTP failure is reported by status and reason alone. A body that breaks off after a success
// status is a parse error, since the incomplete JSON is what gets noticed; a connection with no
// reply at all is a network error.
TEST_F(PromptFetchTest, FailedRefreshesKeepThePreviousCache) {
  ASSERT_TRUE(store_reply(R"({"upgrade":{"nl":{"template":"old"}}})", kNow));
  const std::string before = read_file(file());
  struct Case {
    parlix::testing::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {parlix::testing::Reply::text("gone", 404), "HTTP 404 Not Found"},
      {parlix::testing::Reply::text("", 503), "HTTP 503 Service Unavailable"},
      {parlix::testing::Reply::json("{\"count\":5}"), "parse: "},
      {parlix::testing::Reply::text("<html>"), "parse: "},
      {parlix::testing::Reply::dropped(), "network: "},
      {cut_off_reply(), "parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Replaces the previous row's reply for this route.
    server.on("GET", "/api/prompts", c.reply);
    const auto n = fetch_and_store(clock);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().starts_with(c.error)) << n.error();
  }
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(PromptFetchTest, ATimeOutIsANetworkError) {
  ASSERT_TRUE(store_reply(R"({"upgrade":{"nl":{"template":"old"}}})", kNow));
  const std::string before = read_file(file());
  // The service holds its answer until the client has given up.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  // The handler uses the locals above by reference and blocks its thread until the flag is set.
  server.on("GET", "/api/prompts", [&](const parlix::testing::RecordedRequest&) {
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
    return parlix::testing::Reply::json("{}");
  });
  // A limit of 200 ms keeps the test short; the held reply guarantees that the limit is what ends
  // the call.
  const auto n = fetch_and_store(clock, {}, milliseconds(200));
  {
    // The handler is released before the first assertion on the result. A failed ASSERT returns at
    // once, and would otherwise leave the handler waiting for good on locals that no longer exist.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().starts_with("network: ")) << n.error();
  EXPECT_EQ(read_file(file()), before);
}

// Uses the plain cache fixture with a host override to a local port where no server is expected to
// listen. With no earlier cache, the failure must not create a file either.
TEST_F(PromptCacheTest, UnreachableServiceIsANetworkError) {
  parlix::testing::ScopedHosts nowhere{"http://127.0.0.1:1"};
  parlix::testing::FakeClock clock;
  const auto n = fetch_and_store(clock);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().starts_with("network: ")) << n.error();
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace parlix::prompt_cache

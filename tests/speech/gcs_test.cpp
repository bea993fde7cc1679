/*
 * Exercises uploading and deleting objects in a storage bucket against a local fake server,
 * together with the plain functions that build content types, URLs and object names. The wrappers
 * in the fixture class fix one bucket and one object name and pass seams(), so tokens and retry
 * waits go through the fixture's own token source and clock. A test that needs a token calls
 * sign_in() before the operation; leaving that out gives the case without credentials. Outcomes
 * are then read from the returned value, the requests the server recorded and the captured log
 * lines.
 */
#include "speech/gcs.h"

#include <gtest/gtest.h>

#include "google_fixture.h"

namespace parlix::gcs {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

constexpr const char* kUploadPath = "/upload/storage/v1/b/audio-bucket/o";
// Written with a plain slash in the object name, although object_url escapes it as %2F; the fake
// server's route therefore has to match on the decoded path.
constexpr const char* kObjectPath = "/storage/v1/b/audio-bucket/o/upgrades/a.mp3";
constexpr const char* kUri = "gs://audio-bucket/upgrades/a.mp3";

class GcsTest : public testing::GoogleFixture {
 protected:
  std::expected<std::string, vertex::VertexError> upload(const std::filesystem::path& path) {
    return upload_audio(path, "audio-bucket", "upgrades/a.mp3", seams());
  }
  std::expected<void, std::string> remove() { return delete_object("audio-bucket", "upgrades/a.mp3", seams()); }
  // Adds the result of starts_with as 0 or 1 per captured line. The count is one less than the
  // attempts made, because the first attempt logs no retry line.
  std::size_t retry_lines() const {
    std::size_t n = 0;
    for (const auto& line : log_lines()) n += line.starts_with("[gcs] delete retry ");
    return n;
  }
};

// The type comes from the extension alone, without regard to case. A name with no extension, an
// unlisted one or a byte that is not valid UTF-8 gets the generic binary type instead of an error.
TEST(GcsNames, ContentTypesUrlsAndStagedNames) {
  const std::vector<std::pair<const char*, std::string_view>> types = {
      {"a.m4a", "audio/mp4"},
      {"a.MP3", "audio/mp3"},
      {"a.mp3", "audio/mp3"},
      {"a.webm", "audio/webm"},
      {"a.oga", "audio/ogg"},
      {"a.mpga", "audio/mpeg"},
      {"noext", "application/octet-stream"},
      {"a.txt", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    EXPECT_EQ(upload_content_type(name), type);
  }

  EXPECT_EQ(upload_url("https://s.test", "b", "upgrades/x y.mp3"),
            "https://s.test/upload/storage/v1/b/b/o?uploadType=media&name=upgrades%2Fx%20y.mp3");
  EXPECT_EQ(object_url("https://s.test", "b", "upgrades/x y.mp3"),
            "https://s.test/storage/v1/b/b/o/upgrades%2Fx%20y.mp3");
  EXPECT_EQ(gs_uri("b", "upgrades/x y.mp3"), "gs://b/upgrades/x y.mp3");

  // 14 March 2026 at 09:05:07 becomes 20260314T090507, zero-padded. From the source path just the
  // extension survives: .M4A is lower-cased to .m4a, and the unknown .weird falls back to .mp3.
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 9h + 5min + 7s;
  EXPECT_EQ(staged_object_name(at, "job1", "/s/2026_Upload.M4A"), "upgrades/20260314T090507-job1.m4a");
  EXPECT_EQ(staged_object_name(at, "job1", "/s/x.mp3"), "upgrades/20260314T090507-job1.mp3");
  EXPECT_EQ(staged_object_name(at, "job1", "/s/x.weird"), "upgrades/20260314T090507-job1.mp3");
  EXPECT_EQ(kBucket, PARLIX_GCS_BUCKET);
}

TEST_F(GcsTest, UploadSendsTheFileWithItsType) {
  sign_in();
  server.on("POST", kUploadPath, Reply::json(R"({"name":"upgrades/a.mp3"})"));
  const auto file = write_file("take.M4A", "m4a bytes\x01");
  auto uri = upload(file);
  ASSERT_TRUE(uri) << uri.error().to_string();
  EXPECT_EQ(*uri, kUri);
  const auto sent = server.requests_to(kUploadPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query_param("uploadType"), "media");
  EXPECT_EQ(sent[0].query_param("name"), "upgrades/a.mp3");
  // query_param gives the decoded value, so the raw query is searched too, to prove that the slash
  // travelled in escaped form.
  EXPECT_NE(sent[0].query.find("upgrades%2Fa.mp3"), std::string::npos);
  EXPECT_EQ(sent[0].header("content-type"), "audio/mp4");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].body, "m4a bytes\x01");
  EXPECT_TRUE(logged(std::string("[gcs] uploaded → ") + kUri));
}

TEST_F(GcsTest, UploadFailures) {
  sign_in();
  const auto file = write_file("a.mp3", "x");
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // Each status maps to an error kind, and the reply body is appended after at most 300 bytes. In
  // the last row 299 letters plus a two-byte character make 301 bytes; cutting at 300 would split
  // that character, so it is dropped whole and 299 letters remain.
  const std::vector<Case> cases = {
      {403, "denied", "unauthorized: gcs 403 — does the caller have storage.objectAdmin on audio-bucket? denied"},
      {401, "who", "unauthorized: gcs 401 — does the caller have storage.objectAdmin on audio-bucket? who"},
      {404, "none", "not_found: bucket audio-bucket not found: none"},
      {413, "too big", "file_too_large: too big"},
      {503, "busy", "server_busy: 503: busy"},
      {409, "conflict", "other: gcs 409: conflict"},
      {413, std::string(300, 'q'), "file_too_large: " + std::string(300, 'q')},
      {413, std::string(301, 'q'), "file_too_large: " + std::string(300, 'q')},
      {413, std::string(299, 'q') + "\xC3\xA9", "file_too_large: " + std::string(299, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Registering the same method and path again replaces the earlier reply, which lets one server
    // serve all the rows in turn.
    server.on("POST", kUploadPath, Reply::text(c.body, c.status));
    auto uri = upload(file);
    ASSERT_FALSE(uri);
    EXPECT_EQ(uri.error().to_string(), c.text);
  }

  server.on("POST", kUploadPath, Reply::dropped());
  auto dropped = upload(file);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().to_string().starts_with("network: gcs upload: ")) << dropped.error().to_string();

  // The server keeps its recorded requests for the whole test, so the count is taken first and
  // compared afterwards. An unreadable file must fail before anything is sent.
  const std::size_t before = server.requests_to(kUploadPath).size();
  auto missing = upload(root() / "gone.mp3");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("other: read audio: "));
  EXPECT_EQ(server.requests_to(kUploadPath).size(), before);
}

// No sign_in() here: the token lookup fails, the upload reports kind auth and the server sees no
// request.
TEST_F(GcsTest, UploadWithoutCredentialsIsAnAuthFailure) {
  auto uri = upload(write_file("a.mp3", "x"));
  ASSERT_FALSE(uri);
  EXPECT_EQ(uri.error().code(), "auth");
  EXPECT_TRUE(server.requests_to(kUploadPath).empty());
}

TEST_F(GcsTest, DeleteSucceedsOnceAndTreatsOnlyStatus404AsGone) {
  sign_in();
  server.on("DELETE", kObjectPath, Reply::text("", 204));
  EXPECT_TRUE(remove());
  EXPECT_TRUE(logged(std::string("[gcs] deleted ") + kUri));
  EXPECT_EQ(server.requests_to(kObjectPath).at(0).header("authorization"), "Bearer tok");

  server.on("DELETE", kObjectPath, Reply::text("No such object", 404));
  // A 404 counts as success, since the object is absent either way. It also ends the call without
  // a retry, hence two requests in total and no recorded sleep.
  EXPECT_TRUE(remove());
  EXPECT_TRUE(logged(std::string("[gcs] ") + kUri + " already gone (404)"));
  EXPECT_EQ(server.requests_to(kObjectPath).size(), 2u);
  EXPECT_TRUE(clock.sleeps().empty());

  // A body that mentions 404 or 403 does not decide anything.
  server.on("DELETE", kObjectPath, Reply::text("backend 404 403", 500));
  auto failed = remove();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "500 Internal Server Error: backend 404 403");
  // One request for the 204, one for the 404 and three attempts at the 500 add up to five. Had the
  // 404 in the body text been taken for the status, the total would have stopped at three.
  EXPECT_EQ(server.requests_to(kObjectPath).size(), 5u);
}

// Three different replies show that the error returned is the one from the last attempt, not the
// first.
TEST_F(GcsTest, DeleteRetriesWithWaitsThenGivesUp) {
  sign_in();
  server.on_sequence("DELETE", kObjectPath,
                     {Reply::text("one", 500), Reply::text("two", 502), Reply::text("three", 503)});
  auto failed = remove();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "503 Service Unavailable: three");
  EXPECT_EQ(server.requests_to(kObjectPath).size(), 3u);
  // Three attempts have two gaps, 3 s and then 10 s, with no wait after the final failure. The
  // retry lines carry the number of the attempt about to start, so they run from 2/3 to 3/3.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 10s}));
  EXPECT_TRUE(logged(std::string("[gcs] delete retry 2/3 for ") + kUri));
  EXPECT_TRUE(logged(std::string("[gcs] delete retry 3/3 for ") + kUri));
  EXPECT_TRUE(
      logged(std::string("[gcs] FAILED to delete ") + kUri + " after 3 attempts: 503 Service Unavailable: three"));
}

// A connection dropped without a reply is retried like a server error, and a later 200 makes the
// whole call succeed.
TEST_F(GcsTest, DeleteRecoversOnALaterAttempt) {
  sign_in();
  server.on_sequence("DELETE", kObjectPath, {Reply::dropped(), Reply::text("", 200)});
  EXPECT_TRUE(remove());
  EXPECT_EQ(server.requests_to(kObjectPath).size(), 2u);
  EXPECT_EQ(retry_lines(), 1u);
}

TEST_F(GcsTest, DeleteWithoutAReplyIsANetworkFailure) {
  sign_in();
  server.on("DELETE", kObjectPath, Reply::dropped());
  auto failed = remove();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("network: ")) << failed.error();
}

// A 403 would not change by asking again, so the call ends after one request and logs a different
// failure line from the one used when attempts run out.
TEST_F(GcsTest, DeleteStopsAtOnceOnAuthStatus) {
  sign_in();
  server.on("DELETE", kObjectPath, Reply::text("forbidden", 403));
  auto failed = remove();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "403 Forbidden: forbidden");
  EXPECT_EQ(server.requests_to(kObjectPath).size(), 1u);
  EXPECT_EQ(retry_lines(), 0u);
  EXPECT_TRUE(
      logged(std::string("[gcs] FAILED to delete ") + kUri + " — auth error, not retrying: 403 Forbidden: forbidden"));
}

// A missing token is handled differently from a 403 reply: it goes through all three attempts,
// though none reaches the server.
TEST_F(GcsTest, DeleteWithoutCredentialsTriesThreeTimes) {
  auto failed = remove();
  ASSERT_FALSE(failed);
  // The token error's own text already begins with "auth: ", and the delete puts its kind in front
  // of that, which gives the prefix twice.
  EXPECT_EQ(failed.error(), "auth: auth: No ADC credentials found. Run: gcloud auth application-default login");
  EXPECT_EQ(retry_lines(), 2u);
  EXPECT_TRUE(server.requests_to(kObjectPath).empty());
}

TEST_F(GcsTest, DeleteStopsWaitingWhenAsked) {
  sign_in();
  server.on("DELETE", kObjectPath, Reply::text("busy", 500));
  std::stop_source stop;
  // The stop is requested before the call, so the first failed attempt must lead neither to a wait
  // nor to a retry line, and the call still returns an error.
  stop.request_stop();
  auto failed = delete_object("audio-bucket", "upgrades/a.mp3", seams(), stop.get_token());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(retry_lines(), 0u);
}

}  // namespace
}  // namespace parlix::gcs

/*
 * Runs transcribe_audio against a local HTTP server and checks both sides: the multipart form and
 * headers that arrive, and the text or error that comes back. The fixture sets up a route and two
 * clients; its run helper writes an audio file, sends it and returns the result, after which tests
 * read the recorded requests. The last two tests need no server: they turn statuses and transport
 * errors straight into TranscribeError values and check code, log text and whether the error is
 * transient.
 */
#include "speech/transcription.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace parlix::transcription {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;

// Each test gets its own server, so at(0) is the first request of that test.
class TranscribeTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Replies get all the time a loaded machine needs; only the time-out case waits briefly.
    auto c = http::HttpClient::create({.connect_timeout = 10s, .request_timeout = 30s});
    ASSERT_TRUE(c.has_value());
    client = std::move(*c);
    auto i = http::HttpClient::create({.connect_timeout = 1000ms, .request_timeout = 300ms});
    ASSERT_TRUE(i.has_value());
    impatient = std::move(*i);
    server.on("POST", "/v1/audio/transcriptions", Reply::json(R"({"text":"hello there","x_groq":{}})"));
  }
  // Requests arrive at /v1/audio/transcriptions although this base ends in a slash, because
  // for_transcription strips it. The model goes in the last argument, as a custom endpoint ignores
  // the model setting.
  VendorConfig direct(std::string key = "key") const {
    return VendorConfig::for_transcription("custom", key, "", server.base_url() + "/v1/", "whisper-large-v3");
  }
  // The extension in name decides the content type of the file part. With via null the patient
  // client is used.
  std::expected<std::string, TranscribeError> run(const VendorConfig& config, std::string_view name,
                                                  std::string_view language, std::vector<std::string> words = {},
                                                  http::HttpClient* via = nullptr) {
    const auto path = write_file(name, "ID3audio-bytes");
    return transcribe_audio(via ? *via : *client, config, path, language, words);
  }
  // Needs at least one recorded request, as back() on an empty list is undefined; call it after a
  // run that reached the server.
  std::vector<testing::RecordedPart> last_parts() const { return server.requests().back().multipart(); }

  // Declared before the clients, so it is destroyed after them.
  FakeHttpServer server;
  std::unique_ptr<http::HttpClient> client;
  std::unique_ptr<http::HttpClient> impatient;  // gives up after 300 ms
};

TEST_F(TranscribeTest, SendsTheFormInOrderWithTheKey) {
  auto r = run(direct(), "piece.mp3", "nl", {"Parlix", "Kees"});
  ASSERT_TRUE(r.has_value()) << r.error().to_log_string();
  EXPECT_EQ(*r, "hello there");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("authorization").value_or(""), "Bearer key");
  EXPECT_FALSE(req.header("cf-aig-authorization").has_value());
  const auto parts = req.multipart();
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].file_name, "piece.mp3");
  EXPECT_EQ(parts[0].content_type, "audio/mpeg");
  EXPECT_EQ(parts[0].data, "ID3audio-bytes");
  const std::pair<std::string, std::string> fields[] = {
      {"model", "whisper-large-v3"}, {"response_format", "json"}, {"language", "nl"}, {"prompt", "Parlix, Kees"}};
  // Part 0 is the file, so field i sits at i + 1. Text fields carry no content type of their own.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parts[i + 1].name, fields[i].first);
    EXPECT_EQ(parts[i + 1].data, fields[i].second);
    EXPECT_EQ(parts[i + 1].content_type, "");
  }
}

TEST_F(TranscribeTest, RelaySendsGatewayHeadersOnly) {
  VendorConfig relay = direct("user-key");
  // The token alone switches the headers to gateway mode. The base URL still points at the local
  // server, and the user key is left out.
  relay.gateway_token = "gw";
  ASSERT_TRUE(run(relay, "a.mp3", "en"));
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("cf-aig-authorization").value_or(""), "Bearer gw");
  EXPECT_EQ(req.header("cf-aig-skip-cache").value_or(""), "true");
  EXPECT_FALSE(req.header("authorization").has_value());

  // An empty key sends no Authorization header at all, not a bare "Bearer".
  ASSERT_TRUE(run(direct(""), "a.mp3", "en"));
  EXPECT_FALSE(server.requests().back().header("authorization").has_value());
}

// The language is left out when empty or exactly "auto"; "AUTO" isn't matched and goes out as it
// is. The prompt is left out for an empty word list but sent empty for a list with one empty word.
TEST_F(TranscribeTest, OptionalFieldsAndContentTypes) {
  struct Case {
    std::string name, file, language;
    std::vector<std::string> words;
    std::string type, fields;  // the names after "file"
  } cases[] = {
      {"wav", "a.wav", "auto", {}, "audio/wav", "model,response_format"},
      {"capital extension", "a.WAV", "", {}, "audio/wav", "model,response_format"},
      // An import keeps its own type: an M4A file is MPEG-4 audio, whatever the letter case.
      {"m4a import", "talk.M4A", "", {}, "audio/mp4", "model,response_format"},
      {"ogg import", "talk.ogg", "", {}, "audio/ogg", "model,response_format"},
      {"unknown extension", "a.xyz", "", {}, "audio/mpeg", "model,response_format"},
      {"no extension", "clip", "AUTO", {}, "audio/mpeg", "model,response_format,language=AUTO"},
      {"one empty word", "a.mp3", "de", {""}, "audio/mpeg", "model,response_format,language=de,prompt="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(direct(), c.file, c.language, c.words));
    const auto parts = last_parts();
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].file_name, c.file);
    EXPECT_EQ(parts[0].content_type, c.type);
    std::string fields;
    // Starts after the file part. Language de with one empty word builds
    // "model,response_format,language=de,prompt=".
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (!fields.empty()) fields += ',';
      fields += parts[i].name;
      if (parts[i].name == "language" || parts[i].name == "prompt") fields += "=" + parts[i].data;
    }
    EXPECT_EQ(fields, c.fields);
  }
}

// The same sentence is dropped for en and kept for nl, so the filter depends on the language. A
// filtered reply is a success with empty text, whereas a text that is missing or not a string is a
// parse error.
TEST_F(TranscribeTest, RepliesAndTheFilter) {
  struct Case {
    std::string body, language;
    std::optional<std::string> text;  // nullopt: fails with "parse response: "
  } cases[] = {
      {R"({"text":""})", "en", ""},
      {R"({"text":"Thank you for watching."})", "en", ""},
      {R"({"text":"Thank you for watching."})", "nl", "Thank you for watching."},
      {R"({"text":5})", "en", std::nullopt},
      {R"({"words":[]})", "en", std::nullopt},
      {"not json", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.on("POST", "/v1/audio/transcriptions", Reply::json(c.body));
    auto r = run(direct(), "a.mp3", c.language);
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << r.error().to_log_string();
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), "other");
      EXPECT_TRUE(r.error().to_log_string().starts_with("parse response: ")) << r.error().to_log_string();
    }
  }
}

TEST_F(TranscribeTest, FailureKindsFromStatusesAndTransport) {
  Reply slow = Reply::json("{}");
  // Longer than the impatient client's 300 ms limit and far below the patient client's 30 s.
  slow.delay = 2s;
  server.on("POST", "/slow/audio/transcriptions", slow);
  server.on("POST", "/drop/audio/transcriptions", Reply::dropped());
  Reply cut = Reply::stream({"{\"error\":"}, "application/json");
  cut.status = 503;
  // The connection ends inside the body, yet the 503 already received decides the kind:
  // server_busy, not network.
  cut.cut_after_chunks = true;
  // A reply is set for cases that share the /v1 route; the others use their own route, a closed
  // port or no URL.
  struct Case {
    std::string name;
    std::string base_url;
    std::optional<Reply> reply;
    std::string code;
    bool transient;
  } cases[] = {
      {"401", server.base_url() + "/v1", Reply::json("{}", 401), "unauthorized", false},
      {"403", server.base_url() + "/v1", Reply::json("{}", 403), "unauthorized", false},
      {"404", server.base_url() + "/v1", Reply::json("{}", 404), "bad_request", false},
      {"408", server.base_url() + "/v1", Reply::json("{}", 408), "bad_request", false},
      {"413", server.base_url() + "/v1", Reply::json("{}", 413), "too_large", false},
      {"429", server.base_url() + "/v1", Reply::json("{}", 429), "rate_limited", true},
      {"503", server.base_url() + "/v1", Reply::json("{}", 503), "server_busy", true},
      {"503, body cut off", server.base_url() + "/v1", cut, "server_busy", true},
      {"302 not followed", server.base_url() + "/v1", Reply::text("", 302), "http_other", false},
      {"time-out", server.base_url() + "/slow", std::nullopt, "timeout", true},
      {"refused", fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port()), std::nullopt, "network", true},
      {"dropped", server.base_url() + "/drop", std::nullopt, "network", true},
      {"empty base url", "", std::nullopt, "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) {
      Reply reply = *c.reply;
      if (reply.status == 302) reply.headers = {{"Location", server.base_url() + "/elsewhere"}};
      server.on("POST", "/v1/audio/transcriptions", reply);
    }
    VendorConfig config = direct();
    // Written past for_transcription, so an empty URL reaches transcribe_audio as it is. The
    // request path is this base plus /audio/transcriptions.
    config.base_url = c.base_url;
    // Just the time-out case gets the short limit; on a loaded machine it could turn other
    // failures into time-outs.
    auto r = run(config, "a.mp3", "en", {}, c.code == "timeout" ? impatient.get() : nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_log_string();
    EXPECT_EQ(is_transient(r.error()), c.transient);
  }
  // A followed redirect would have left a request here.
  EXPECT_TRUE(server.requests_to("/elsewhere").empty());
}

// The file is read before anything is sent, so the error comes from the file system and the server
// sees no request.
TEST_F(TranscribeTest, MissingFileSendsNothing) {
  auto r = transcribe_audio(*client, direct(), root() / "gone.mp3", "en", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "other");
  EXPECT_EQ(r.error().to_log_string(), "read audio: No such file or directory");
  EXPECT_TRUE(server.requests().empty());
}

TEST(TranscribeError, StatusBodyIsCutOnACharacterBoundary) {
  // The é takes bytes 200 and 201, so a cut at 200 bytes would split it; the body ends at 199
  // instead.
  const std::string body = std::string(199, 'a') + "é" + std::string(800, 'b');
  const auto e = classify_http_status(500, body);
  EXPECT_EQ(e.body, std::string(199, 'a'));
  EXPECT_EQ(e.to_log_string(), "server 500: " + std::string(199, 'a'));
  EXPECT_EQ(classify_http_status(502, std::string(1000, 'x')).body.size(), 200u);
}

// The log text is a short word, the status if there is one, and the message. Kind other has no
// prefix, so its message has to explain itself. Network errors, time-outs, 429 and 503 count as
// transient; a cancelled request doesn't, though it also comes from the transport.
TEST(TranscribeError, CodesAndLogTexts) {
  using K = TranscribeErrorKind;
  struct Case {
    TranscribeError error;
    std::string code, log;
    bool transient;
  } cases[] = {
      {TranscribeError::with_message(K::network, "down"), "network", "network: down", true},
      {TranscribeError::with_message(K::timeout, "slow"), "timeout", "timeout: slow", true},
      {classify_http_status(503, "busy"), "server_busy", "server 503: busy", true},
      {classify_http_status(429, "wait"), "rate_limited", "rate 429: wait", true},
      {classify_http_status(401, "no"), "unauthorized", "auth 401: no", false},
      {classify_http_status(413, "big"), "too_large", "too_large 413: big", false},
      {classify_http_status(400, "bad"), "bad_request", "bad_request 400: bad", false},
      {classify_http_status(302, ""), "http_other", "http 302: ", false},
      {TranscribeError::with_message(K::other, "read audio: x"), "other", "read audio: x", false},
      {classify_transport_error({http::TransportKind::send, "reset"}), "network", "network: reset", true},
      {classify_transport_error({http::TransportKind::cancelled, "request cancelled"}), "other", "request cancelled",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.to_log_string(), c.log);
    EXPECT_EQ(is_transient(c.error), c.transient);
  }
}

}  // namespace
}  // namespace parlix::transcription

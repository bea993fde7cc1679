/*
 * Runs Vertex transcription and text generation against a fake HTTP server and checks what comes
 * back and what went out. A test registers replies by method and path, makes the call through
 * stream() or generate_text(), then compares the result, the recorded requests and the log lines.
 * Tests that expect a direct bearer token call sign_in() first; the relay and missing-credential
 * tests leave it out on purpose. Streamed pieces gather in the fixture's deltas, so the order and
 * content of callback deliveries can be checked apart from the final text.
 */
#include "speech/vertex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/service_hosts.h"
#include "google_fixture.h"

namespace parlix::vertex {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// Path only: the server records the query separately, so the streaming call's "alt=sse" is checked
// on its own.
constexpr const char* kStreamPath =
    "/v1/projects/my-project-1/locations/global/publishers/google/models/gemini-3.1-pro-preview:streamGenerateContent";
constexpr const char* kGeneratePath =
    "/v1/projects/my-project-1/locations/global/publishers/google/models/gemini-2.5-flash:generateContent";

// Leaves both optional fields empty, which gives the configuration logged as "auth: direct".
// VertexConfig::relay() is the other way these tests build one.
VertexConfig direct_config(std::string model = "gemini-3.1-pro-preview", std::string region = "global") {
  return VertexConfig{"my-project-1", std::move(region), std::move(model), std::nullopt, std::nullopt};
}

// Builds one server-sent event holding a single text piece. The doubled braces are fmt escapes for
// literal ones. The text goes in unescaped, so it must not contain quotes or backslashes. The
// event ends in CRLF CRLF while the handwritten events in these tests end in LF LF, so both
// separators get parsed.
std::string text_event(std::string_view text) {
  return fmt::format(R"(data: {{"candidates":[{{"content":{{"parts":[{{"text":"{}"}}]}}}}]}})", text) + "\r\n\r\n";
}

class VertexTest : public testing::GoogleFixture {
 protected:
  AudioSource gcs_audio() { return AudioSource{GcsUri{"gs://bucket/upgrades/a.M4A"}}; }

  // Runs a streaming call and appends each piece the callback receives to deltas. Nothing resets
  // deltas between calls, so a test that streams more than once must clear it before comparing.
  std::expected<TranscriptionResult, VertexError> stream(const VertexConfig& config, AudioSource audio) {
    return transcribe_streaming(
        config, std::move(audio), "Transcribe this.", [this](std::string_view piece) { deltas.emplace_back(piece); },
        seams());
  }

  std::vector<std::string> deltas;
};

TEST_F(VertexTest, StreamsPiecesInOrderAndCollectsTheResult) {
  sign_in();
  // Each event covers one parsing rule: a comment line is ignored, one event may carry several
  // parts, broken JSON is skipped without ending the stream, and [DONE] adds no text. The last
  // event has no blank line after it, and its "lost" must not reach the transcript.
  const std::string events =
      text_event("Hel") + ": keep-alive\n\n" +
      R"(data: {"candidates":[{"content":{"parts":[{"text":"lo "},{"text":""}]}}],"modelVersion":"gemini-3.1-x"})"
      "\n\n" +
      "data: {broken\n\n" +
      R"(data: {"candidates":[{"content":{"parts":[{"text":"wereld"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":3,"totalTokenCount":13}})"
      "\n\n" +
      "data: [DONE]\n\n" + "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"lost\"}]}}]}";
  // Chunks cut across events and inside a separator.
  std::vector<std::string> chunks;
  // Seven-byte chunks do not line up with events. The first event has 61 bytes before its CRLF
  // CRLF, so the cut at byte 63 falls between the two line ends and the parser has to join them
  // again.
  for (std::size_t at = 0; at < events.size(); at += 7) chunks.push_back(events.substr(at, 7));
  server.on("POST", kStreamPath, Reply::stream(chunks));

  auto result = stream(direct_config(), gcs_audio());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "Hello wereld");
  // The empty part is still delivered as a piece of its own; it only adds nothing to the joined
  // text.
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo ", "", "wereld"}));
  EXPECT_EQ(result->finish_reason, "STOP");
  EXPECT_EQ(result->prompt_tokens, 10u);
  EXPECT_EQ(result->output_tokens, 3u);
  EXPECT_EQ(result->total_tokens, 13u);
  // The model version came in an earlier event than the finish reason and token counts, so later
  // events without it must not erase it.
  EXPECT_EQ(result->model_version, "gemini-3.1-x");

  const auto sent = server.requests_to(kStreamPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "alt=sse");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  EXPECT_FALSE(sent[0].header("cf-aig-authorization"));
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // Compared as an exact string, so key order and number formatting count as well. The upper-case
  // .M4A extension must still map to audio/mp4.
  EXPECT_EQ(
      sent[0].body,
      R"({"contents":[{"parts":[{"fileData":{"fileUri":"gs://bucket/upgrades/a.M4A","mimeType":"audio/mp4"}}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":65536,"temperature":1.0,"thinkingConfig":{"thinkingLevel":"MEDIUM"}},)"
      R"("systemInstruction":{"parts":[{"text":"Transcribe this."}]}})");

  const std::string url = server.base_url() + kStreamPath + "?alt=sse";
  EXPECT_TRUE(logged("[vertex] gs audio: gs://bucket/upgrades/a.M4A (audio/mp4)"));
  EXPECT_TRUE(logged("[vertex] POST " + url));
  EXPECT_TRUE(logged("[vertex] auth: direct"));
  // "Hello wereld" is 5 + 1 + 6 = 12 characters, and the 3 tokens are the candidatesTokenCount
  // from the last event.
  EXPECT_TRUE(logged("[vertex] finish_reason=STOP, 12 chars, 3 out_tokens, 0 ms"));
  // The parser's own wording sits in the middle of this line, so only the start and the quoted
  // payload are compared.
  bool parse_logged = false;
  for (const auto& line : log_lines())
    parse_logged |= line.starts_with("[vertex] parse error: ") && line.ends_with("— payload: {broken");
  EXPECT_TRUE(parse_logged);
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("tok\""), std::string::npos) << line;
}

// Through a relay the gateway token goes in its own header and no authorization header is sent.
// The base URL ends in a slash, yet the expected path has just one slash between "/gw" and "v1".
TEST_F(VertexTest, RelaySendsGatewayHeadersAndNoToken) {
  // No credentials at all: a token request would fail.
  auto config =
      VertexConfig::relay("ondrel-prod", "europe-west4", "gemini-2.5-flash", server.base_url() + "/gw/", "relay-tok");
  const std::string path =
      "/gw/v1/projects/ondrel-prod/locations/europe-west4/publishers/google/models/gemini-2.5-flash";
  // The closing event has a finish reason but no content and no usage data, so the log line below
  // counts the 2 characters of "hi" and 0 output tokens.
  Reply finish = Reply::stream({text_event("hi"), "data: {\"candidates\":[{\"finishReason\":\"MAX_TOKENS\"}]}\n\n"});
  server.on("POST", path + ":streamGenerateContent", finish);
  server.on("POST", path + ":generateContent",
            Reply::json(R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"));

  auto streamed = stream(config, gcs_audio());
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EXPECT_EQ(streamed->finish_reason, "MAX_TOKENS");
  EXPECT_TRUE(logged("[vertex] auth: relay"));
  EXPECT_TRUE(logged("[vertex] ⚠️  finish_reason=MAX_TOKENS — transcript may be truncated! 2 chars, 0 out_tokens"));

  auto generated = generate_text(config, "system", "user", seams());
  ASSERT_TRUE(generated) << generated.error().to_string();
  for (const auto& sent : server.requests()) {
    // Not one of the two relay calls, so the header rules do not apply to it.
    if (sent.path == "/ready") continue;
    SCOPED_TRACE(sent.path);
    EXPECT_FALSE(sent.header("authorization"));
    EXPECT_EQ(sent.header("cf-aig-authorization"), "Bearer relay-tok");
    EXPECT_EQ(sent.header("cf-aig-skip-cache"), "true");
  }
  // Proves that the relay path never asks for a Google token, rather than asking and ignoring the
  // answer.
  EXPECT_TRUE(server.requests_to("/token").empty());
}

// A region becomes a prefix of the host name and also appears in the path. "global" appears in the
// path only, and its host has no prefix.
TEST_F(VertexTest, RegionalHostCarriesTheRegion) {
  const auto hosts = hosts::build_hosts();
  EXPECT_EQ(request_url(direct_config("gemini-2.5-flash", "europe-west4"), Method::generate,
                        hosts::vertex_ai_base(hosts, "europe-west4")),
            "https://europe-west4-aiplatform.googleapis.com/v1/projects/my-project-1/locations/europe-west4/"
            "publishers/google/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(request_url(direct_config("gemini-2.5-flash", "global"), Method::generate,
                        hosts::vertex_ai_base(hosts, "global")),
            "https://aiplatform.googleapis.com/v1/projects/my-project-1/locations/global/"
            "publishers/google/models/gemini-2.5-flash:generateContent");
}

// The region and model end up in the URL, so values that could change its host or path must be
// refused: a region with dots and a slash, a model starting with "../", and a project with a
// space. Both entry points have to apply the same check.
TEST_F(VertexTest, BadTargetFailsBeforeAnyRequest) {
  sign_in();
  for (const auto& config : {direct_config("gemini-2.5-flash", "x.evil.example/"), direct_config("../models"),
                             VertexConfig{"my project", "global", "gemini-2.5-flash", std::nullopt, std::nullopt}}) {
    auto streamed = stream(config, gcs_audio());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().code(), "config");
    auto generated = generate_text(config, "s", "u", seams());
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().code(), "config");
  }
  // Credentials are available here, so an empty request list also shows that the target is checked
  // before a token is fetched.
  EXPECT_TRUE(server.requests().empty());
}

// The limit is inclusive: a file of exactly kInlineAudioLimit bytes is sent, and one byte more is
// refused.
TEST_F(VertexTest, InlineAudioUpToTheLimit) {
  sign_in();
  server.on("POST", kStreamPath, Reply::stream({text_event("ok")}));
  const auto at_limit = root() / "limit.wav";
  // Growing an empty file with resize_file gives it the wanted size, filled with zero bytes,
  // without building 20 MB in memory first.
  std::filesystem::resize_file(write_file("limit.wav", ""), kInlineAudioLimit);
  auto sent = stream(direct_config(), AudioSource{LocalPath{at_limit}});
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(logged("[vertex] inline audio: 20971520 bytes (audio/wav)"));
  const auto body = json::parse_strict(server.requests_to(kStreamPath).at(0).body).value();
  const auto& inline_data = body["contents"][0]["parts"][0]["inlineData"];
  EXPECT_EQ(inline_data["mimeType"], "audio/wav");
  // Base64 turns every 3 bytes into 4 characters and pads the rest to a full group. 20971520 is 3
  // * 6990506 + 2, so the two bytes left over need one more group of 4, giving 27962028
  // characters.
  EXPECT_EQ(inline_data["data"].get<std::string>().size(), kInlineAudioLimit / 3 * 4 + 4);

  const auto over = root() / "over.flac";
  std::filesystem::resize_file(write_file("over.flac", ""), kInlineAudioLimit + 1);
  auto refused = stream(direct_config(), AudioSource{LocalPath{over}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "file_too_large: 20971521 bytes exceeds Vertex 20MB inline limit — use AudioSource::GcsUri");

  // A file that cannot be read is reported as "other" and not as an HTTP or size error. The
  // system's message follows the prefix, so only the prefix is compared.
  auto missing = stream(direct_config(), AudioSource{LocalPath{root() / "nope.mp3"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("other: read audio: ")) << missing.error().to_string();
  // The single request is the one for the file at the limit; neither the oversized nor the missing
  // file reached the server.
  EXPECT_EQ(server.requests_to(kStreamPath).size(), 1u);
}

// Maps HTTP statuses and broken streams to error codes. An error's text is its code followed by
// the response body, and for 503 and 409 the status number stands between them.
TEST_F(VertexTest, StreamingFailures) {
  sign_in();
  struct Case {
    const char* name;
    Reply reply;
    // Left empty when the exact wording is not fixed; the loop then only checks that the failure
    // is not taken for an auth error.
    std::string text;  // the error's text form
  };
  // Two complete events and then a lost connection. It is kept out of the table because its deltas
  // are checked too.
  Reply cut = Reply::stream({text_event("eerste"), text_event("tweede")});
  cut.cut_after_chunks = true;
  // Longer than the 500 characters of body that the error keeps, so the cut is visible in the
  // expected text.
  const std::string long_body(600, 'b');
  // An error response whose body breaks off. The status still decides the code, and the "bu" that
  // did arrive is kept as the message.
  Reply busy_cut = Reply::stream({"bu"}, "text/plain");
  busy_cut.status = 503;
  busy_cut.cut_after_chunks = true;
  const std::vector<Case> cases = {
      {"503", Reply::text("busy", 503), "server_busy: 503: busy"},
      {"503, body cut off", busy_cut, "server_busy: 503: bu"},
      {"404", Reply::text("no model", 404), "not_found: no model"},
      {"413", Reply::text("big", 413), "file_too_large: big"},
      {"429", Reply::text("slow", 429), "rate_limited: slow"},
      {"409", Reply::text("conflict", 409), "other: 409: conflict"},
      {"long body", Reply::text(long_body, 400), "bad_request: " + std::string(500, 'b')},
      {"usage only",
       Reply::stream({R"(data: {"usageMetadata":{"totalTokenCount":4}})"
                      "\n\n"}),
       "parse: stream ended with empty transcript — check prompt / audio format"},
      {"dropped", Reply::dropped(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers the current case's reply on the same path each time, so every round must get its
    // own reply and not an earlier one.
    server.on("POST", kStreamPath, c.reply);
    auto result = stream(direct_config(), gcs_audio());
    ASSERT_FALSE(result);
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().to_string(), c.text);
    } else {
      EXPECT_NE(result.error().code(), "auth");
    }
  }

  // Pieces handed over before the stream broke stay delivered.
  deltas.clear();
  server.on("POST", kStreamPath, cut);
  auto broken = stream(direct_config(), gcs_audio());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("network: read stream: ")) << broken.error().to_string();
  EXPECT_EQ(deltas, (std::vector<std::string>{"eerste", "tweede"}));
}

TEST_F(VertexTest, NoCredentialsIsAnAuthFailureWithoutAVertexRequest) {
  // A working reply is registered so that a request sent without credentials would succeed and be
  // noticed.
  server.on("POST", kStreamPath, Reply::stream({text_event("x")}));
  auto result = stream(direct_config(), gcs_audio());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "auth: No ADC credentials found. Run: gcloud auth application-default login");
  EXPECT_TRUE(server.requests_to(kStreamPath).empty());
}

// Failures to connect or send both count as "network", and a timeout has its own code. A cancelled
// request falls under "other", so it is not reported as a connection problem. The transport's
// message is passed on unchanged.
TEST_F(VertexTest, TransportFailureKinds) {
  const std::vector<std::pair<http::TransportKind, std::string_view>> table = {
      {http::TransportKind::timeout, "timeout"}, {http::TransportKind::connect, "network"},
      {http::TransportKind::send, "network"},    {http::TransportKind::cancelled, "other"},
      {http::TransportKind::other, "other"},
  };
  for (const auto& [kind, code] : table) {
    SCOPED_TRACE(code);
    const auto error = classify_transport_err(http::TransportError{kind, "curl says no"});
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.message, "curl says no");
  }
}

// Covers the non-streaming call: joining the text, reading the usage data, the exact request body
// and the error texts, which differ from those of the streaming call.
TEST_F(VertexTest, GenerateText) {
  sign_in();
  server.on(
      "POST", kGeneratePath,
      Reply::json(
          R"({"candidates":[{"content":{"parts":[{"text":" Samen"},{"text":"vatting "}]}},)"
          R"({"content":{"parts":[{"text":"!"}]}}],"usageMetadata":{"promptTokenCount":7,"totalTokenCount":9}})"));
  auto reply = generate_text(direct_config("gemini-2.5-flash"), "Summarise.", "transcript", seams());
  ASSERT_TRUE(reply) << reply.error().to_string();
  // Parts are joined across both candidates with nothing between them, and the outer whitespace
  // stays: " Samen" + "vatting " + "!".
  EXPECT_EQ(reply->text, " Samenvatting !");
  EXPECT_EQ(reply->usage.prompt_token_count, 7u);
  // A count missing from the response stays unset here and is not turned into zero.
  EXPECT_FALSE(reply->usage.candidates_token_count);
  EXPECT_EQ(reply->usage.total_token_count, 9u);
  const auto sent = server.requests_to(kGeneratePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  // Unlike the streaming request checked above, this body has no thinkingConfig.
  EXPECT_EQ(sent[0].body, R"({"contents":[{"parts":[{"text":"transcript"}],"role":"user"}],)"
                          R"("generationConfig":{"maxOutputTokens":65536,"temperature":1.0},)"
                          R"("systemInstruction":{"parts":[{"text":"Summarise."}]}})");
  EXPECT_TRUE(logged("[vertex-text] POST " + server.base_url() + kGeneratePath));

  struct Case {
    Reply reply;
    std::string text;
  };
  // The same statuses read differently here than when streaming: 413 is "other" and not
  // "file_too_large", the reason phrase is included, and the body is cut at 400 characters instead
  // of 500. Text made only of whitespace counts as empty, just like a missing candidate.
  const std::vector<Case> failures = {
      {Reply::text("too big", 413), "other: 413 Payload Too Large: too big"},
      {Reply::text(std::string(450, 'z'), 503), "server_busy: 503 Service Unavailable: " + std::string(400, 'z')},
      {Reply::json(R"({"candidates":[{"content":{"parts":[{"text":"  \n"}]}}]})"),
       "parse: empty candidates[].text in response"},
      {Reply::json(R"({"candidates":[]})"), "parse: empty candidates[].text in response"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.text);
    server.on("POST", kGeneratePath, c.reply);
    auto failed = generate_text(direct_config("gemini-2.5-flash"), "s", "u", seams());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), c.text);
  }
  // Kept out of the table because the JSON parser's own message follows the prefix.
  server.on("POST", kGeneratePath, Reply::json("not json"));
  auto unreadable = generate_text(direct_config("gemini-2.5-flash"), "s", "u", seams());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().to_string().starts_with("parse: parse response: "));
}

}  // namespace
}  // namespace parlix::vertex

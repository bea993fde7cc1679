/*
 * Checks the pieces of a Vertex AI exchange without a network: validating the target, building URL
 * and JSON body, reading stream chunks and turning statuses into errors. check_target vets the
 * values that request_url puts into the path. On the way back parse_stream_chunk turns one event
 * into a chunk and apply_chunk folds it into a running TranscriptionResult, handing each text to a
 * callback. Statuses are mapped by one function for streaming and another for plain generate
 * calls, and the two don't agree on all codes.
 */
#include "speech/vertex_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/audio_types.h"

namespace parlix::vertex {
namespace {

// The two empty optionals are the relay URL and token; without them requests go to the given host.
VertexConfig direct(std::string region = "global", std::string model = "gemini-3.1-pro-preview") {
  return VertexConfig{"my-project-1", std::move(region), std::move(model), std::nullopt, std::nullopt};
}

TEST(VertexErrorKinds, CodesAndTextForm) {
  const std::vector<std::pair<VertexErrorKind, std::string_view>> table = {
      {VertexErrorKind::auth, "auth"},
      {VertexErrorKind::not_found, "not_found"},
      {VertexErrorKind::unauthorized, "unauthorized"},
      {VertexErrorKind::rate_limited, "rate_limited"},
      {VertexErrorKind::server_busy, "server_busy"},
      {VertexErrorKind::network, "network"},
      {VertexErrorKind::timeout, "timeout"},
      {VertexErrorKind::file_too_large, "file_too_large"},
      {VertexErrorKind::bad_request, "bad_request"},
      {VertexErrorKind::parse, "parse"},
      {VertexErrorKind::other, "other"},
      {VertexErrorKind::config, "config"},
  };
  for (const auto& [kind, expected] : table) {
    SCOPED_TRACE(expected);
    const VertexError error{kind, "went wrong"};
    EXPECT_EQ(error.code(), expected);
    EXPECT_EQ(error.to_string(), std::string(expected) + ": went wrong");
  }
}

// All trailing slashes go because request_url appends a path that starts with one. A URL of
// slashes only becomes empty.
TEST(VertexConfigRelay, DropsEveryTrailingSlash) {
  auto config = VertexConfig::relay("ondrel-prod", "global", "gemini-2.5-flash", "https://relay.test/v1/x//", "tok");
  EXPECT_EQ(config.relay_base_url, "https://relay.test/v1/x");
  EXPECT_EQ(config.relay_token, "tok");
  EXPECT_EQ(config.project_id, "ondrel-prod");
  EXPECT_EQ(VertexConfig::relay("p", "r", "m", "///", "t").relay_base_url, "");
}

// Project, region and model become path segments, so a slash, a question mark or ".." would point
// the request elsewhere. Values are refused as they stand, not trimmed or lower-cased: a leading
// blank or a capital in the project fails, while a model may hold capitals, underscores and dots.
// "proj" fails on length alone, "my-project-" on its last character and "1project" on its first.
TEST(VertexTargetCheck, RefusesValuesThatWouldChangeTheUrl) {
  struct Case {
    std::string project, region, model;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"my-project-1", "global", "gemini-3.1-pro-preview", true},
      {"my-project-1", "europe-west4", "gemini-2.5-flash", true},
      {"ondrel-prod", "us-central1", "Gemini_2.5", true},
      {"my-project-1", "evil.example.com/x", "gemini-2.5-flash", false},
      {"my-project-1", "Europe-West4", "gemini-2.5-flash", false},
      {"my-project-1", "", "gemini-2.5-flash", false},
      {"my-project-1", "global", "gemini/../../x", false},
      {"my-project-1", "global", "gemini?x=1", false},
      {"my-project-1", "global", "..", false},
      {"my-project-1", "global", "", false},
      {" my-project-1", "global", "gemini-2.5-flash", false},
      {"My-Project", "global", "gemini-2.5-flash", false},
      {"proj", "global", "gemini-2.5-flash", false},
      {"my-project-", "global", "gemini-2.5-flash", false},
      {"1project", "global", "gemini-2.5-flash", false},
      {"my-project/x", "global", "gemini-2.5-flash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + " | " + c.region + " | " + c.model);
    auto result = check_target(VertexConfig{c.project, c.region, c.model, std::nullopt, std::nullopt});
    EXPECT_EQ(result.has_value(), c.ok);
    if (!result) {
      EXPECT_EQ(result.error().code(), "config");
    }
  }
}

TEST(VertexRequestUrl, HostByRegionAndRelay) {
  // Streaming adds alt=sse to the query to get server-sent events; the plain call has no query.
  EXPECT_EQ(request_url(direct("global"), Method::stream_generate, "https://vertex.test"),
            "https://vertex.test/v1/projects/my-project-1/locations/global/publishers/google/models/"
            "gemini-3.1-pro-preview:streamGenerateContent?alt=sse");
  EXPECT_EQ(
      request_url(direct("europe-west4", "gemini-2.5-flash"), Method::generate, "https://europe-west4-vertex.test"),
      "https://europe-west4-vertex.test/v1/projects/my-project-1/locations/europe-west4/publishers/google/"
      "models/gemini-2.5-flash:generateContent");
  auto relay = VertexConfig::relay("ondrel-prod", "europe-west4", "gemini-2.5-flash",
                                   "https://gw.test/v1/acc/ondrel/google-vertex-ai/", "t");
  // With a relay URL set, the host argument is ignored. relay() has already stripped the trailing
  // slash, so the join has just one.
  EXPECT_EQ(request_url(relay, Method::generate, "https://unused.test"),
            "https://gw.test/v1/acc/ondrel/google-vertex-ai/v1/projects/ondrel-prod/locations/europe-west4/"
            "publishers/google/models/gemini-2.5-flash:generateContent");
}

TEST(VertexRequestBody, KeysInByteOrderAndThinkingOnlyForGemini3) {
  // dump() gives compact text with sorted keys, so comparing the whole string also shows that no
  // extra field slipped in.
  const auto body = request_body(direct("global", "gemini-3.1-pro-preview"),
                                 file_data_part("gs://b/o.m4a", "audio/mp4"), "Transcribe.");
  EXPECT_EQ(
      body.dump(),
      R"({"contents":[{"parts":[{"fileData":{"fileUri":"gs://b/o.m4a","mimeType":"audio/mp4"}}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":65536,"temperature":1.0,"thinkingConfig":{"thinkingLevel":"MEDIUM"}},)"
      R"("systemInstruction":{"parts":[{"text":"Transcribe."}]}})");

  const auto text = request_body(direct("global", "gemini-2.5-flash"), text_part("hello"), "Be brief.");
  EXPECT_EQ(text.dump(), R"({"contents":[{"parts":[{"text":"hello"}],"role":"user"}],)"
                         R"("generationConfig":{"maxOutputTokens":65536,"temperature":1.0},)"
                         R"("systemInstruction":{"parts":[{"text":"Be brief."}]}})");
  // The model check is case-sensitive: "Gemini-3-pro" isn't taken for a Gemini 3 model and gets no
  // thinkingConfig.
  EXPECT_FALSE(request_body(direct("global", "Gemini-3-pro"), text_part("x"), "")
                   .at("generationConfig")
                   .contains("thinkingConfig"));
}

TEST(VertexRequestBody, InlineAudioIsStandardBase64) {
  // The length is given so that the string holds exactly these three bytes. Their bits split into
  // 62, 63, 60 and 1, which is "+/8B"; the URL-safe alphabet would give - and _ for the first two.
  const auto part = inline_data_part(std::string("\xfb\xff\x01", 3), "audio/wav");
  EXPECT_EQ(part.dump(), R"({"inlineData":{"data":"+/8B","mimeType":"audio/wav"}})");
  // Two bytes fill three characters, so one = pads the group.
  EXPECT_EQ(inline_data_part("ab", "audio/wav")["inlineData"]["data"], "YWI=");
  EXPECT_EQ(inline_data_part("", "audio/wav")["inlineData"]["data"], "");
}

// The extension is what follows the last dot after the last slash, in either letter case.
// "dir.wav/a" therefore has none and, like an unknown one, falls back to audio/mp3.
TEST(AudioMime, EveryImportFormatAndLetterCase) {
  struct Case {
    std::string name;
    std::string_view mime;
  };
  const std::vector<Case> cases = {
      {"a.mp3", "audio/mp3"},     {"a.wav", "audio/wav"},   {"a.m4a", "audio/mp4"},   {"a.mp4", "audio/mp4"},
      {"a.ogg", "audio/ogg"},     {"a.oga", "audio/ogg"},   {"a.flac", "audio/flac"}, {"a.webm", "audio/webm"},
      {"a.mpga", "audio/mpeg"},   {"a.mpeg", "audio/mpeg"}, {"a.aac", "audio/aac"},   {"a.M4A", "audio/mp4"},
      {"dir.wav/a", "audio/mp3"}, {"a.txt", "audio/mp3"},   {"noext", "audio/mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AudioSource::mime_for_path(c.name), c.mime);
    EXPECT_EQ(AudioSource::mime_for_uri("gs://bucket/" + c.name), c.mime);
  }
  // The dot belongs to the bucket name, so it isn't taken for an extension.
  EXPECT_EQ(AudioSource::mime_for_uri("gs://b.wav/object"), "audio/mp3");
  EXPECT_FALSE(audio_types::for_extension("\xff"));
}

TEST(VertexStreamChunk, ReadsTextsFinishUsageAndVersion) {
  auto chunk = parse_stream_chunk(
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"},{"thought":true},{"text":""},{"text":"lo"}]},"finishReason":"STOP"},)"
      R"({"content":{"parts":[{"text":"!"}]}}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"totalTokenCount":7},)"
      R"("modelVersion":"gemini-x","extra":{}})");
  ASSERT_TRUE(chunk) << chunk.error();
  ASSERT_EQ(chunk->candidates.size(), 2u);
  // The part without a text is skipped, while the empty text is kept as an entry.
  EXPECT_EQ(chunk->candidates[0].texts, (std::vector<std::string>{"Hel", "", "lo"}));
  EXPECT_EQ(chunk->candidates[0].finish_reason, "STOP");
  // Joined over both candidates in order: "Hel", "", "lo", then "!" from the second.
  EXPECT_EQ(joined_text(*chunk), "Hello!");
  ASSERT_TRUE(chunk->usage_metadata);
  EXPECT_EQ(chunk->usage_metadata->candidates_token_count, 2u);
  EXPECT_EQ(chunk->model_version, "gemini-x");

  // The top-level fields are optional, so an empty object is a valid chunk.
  EXPECT_TRUE(parse_stream_chunk("{}"));
  EXPECT_TRUE(parse_stream_chunk(R"({"candidates":[{}],"usageMetadata":{}})"));
  // A field that is present must have the right type, though: an object in place of the candidate
  // list, a number as text and a negative count all fail the parse.
  for (const char* bad :
       {"", "{", "[1]", R"({"candidates":{}})", R"({"candidates":[{"content":{"parts":[{"text":1}]}}]})",
        R"({"usageMetadata":{"totalTokenCount":-1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_stream_chunk(bad));
  }
}

TEST(VertexStreamChunk, ApplyKeepsArrivalOrderAndLastValues) {
  TranscriptionResult result;
  std::vector<std::string> deltas;
  auto on_delta = [&](std::string_view piece) {
    deltas.emplace_back(piece);
    EXPECT_TRUE(result.text.ends_with(piece));  // appended before the callback runs
  };
  for (
      const char* event :
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}}],"modelVersion":"v1"})",
       R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":1,"totalTokenCount":4}})",
       R"({"candidates":[{"content":{"parts":[{"text":"c"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"totalTokenCount":9}})"}) {
    // value() throws if the event didn't parse, which fails the test instead of applying a broken
    // chunk.
    apply_chunk(result, parse_stream_chunk(event).value(), on_delta);
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(result.text, "abc");
  EXPECT_EQ(result.finish_reason, "MAX_TOKENS");
  // Later events have no modelVersion, and that leaves the first value in place.
  EXPECT_EQ(result.model_version, "v1");
  // The last usageMetadata replaces all three counts.
  EXPECT_EQ(result.total_tokens, 9u);
  // The second event gave 3 and 1, but the third has only a total, so both are cleared, not kept.
  EXPECT_FALSE(result.prompt_tokens);
  EXPECT_FALSE(result.output_tokens);
}

// Streaming maps 413 to file_too_large where generate says other. A streaming message is the bare
// body for 400, 401, 403, 404, 413 and 429; the other rows get the status in front, as in "500:
// body". Generate puts status and reason phrase before the body in every row.
TEST(VertexStatusErrors, KindAndMessageByStatus) {
  struct Case {
    int status;
    std::string_view stream_code;
    std::string stream_message;
    std::string_view generate_code;
    std::string generate_message;
  };
  const std::vector<Case> cases = {
      {400, "bad_request", "body", "bad_request", "400 Bad Request: body"},
      {401, "unauthorized", "body", "unauthorized", "401 Unauthorized: body"},
      {403, "unauthorized", "body", "unauthorized", "403 Forbidden: body"},
      {404, "not_found", "body", "not_found", "404 Not Found: body"},
      {413, "file_too_large", "body", "other", "413 Payload Too Large: body"},
      {429, "rate_limited", "body", "rate_limited", "429 Too Many Requests: body"},
      {500, "server_busy", "500: body", "server_busy", "500 Internal Server Error: body"},
      {503, "server_busy", "503: body", "server_busy", "503 Service Unavailable: body"},
      {409, "other", "409: body", "other", "409 Conflict: body"},
      {302, "other", "302: body", "other", "302 Found: body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto streaming = streaming_status_error(c.status, "body");
    EXPECT_EQ(streaming.code(), c.stream_code);
    EXPECT_EQ(streaming.message, c.stream_message);
    const auto generate = generate_status_error(c.status, "body");
    EXPECT_EQ(generate.code(), c.generate_code);
    EXPECT_EQ(generate.message, c.generate_message);
  }
}

}  // namespace
}  // namespace parlix::vertex

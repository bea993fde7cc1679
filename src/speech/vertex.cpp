/*
 * Sends recordings and prompts to Gemini and turns what comes back into text or a typed error.
 * Both calls follow the same path: validate the target, build the JSON request, create a client,
 * add authorisation, send, then sort failures before looking at the text. The streaming call
 * assembles its result inside the body callback while send is running, whereas the plain call
 * parses the finished body afterwards. Cheap local checks come before the token fetch and the
 * network, so a bad target or unreadable file costs no request.
 */
#include "speech/vertex.h"

#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_failure.h"
#include "base/log.h"
#include "base/service_hosts.h"
#include "base/text.h"
#include "base/try.h"
#include "speech/reply_text.h"
#include "speech/sse_reader.h"
#include "speech/vendor_config.h"

namespace parlix::vertex {
namespace {

// How much of a failed reply's body is quoted in the error message, for the streamed and the plain
// call.
constexpr std::size_t kStreamBodyQuote = 500;
constexpr std::size_t kGenerateBodyQuote = 400;

template <class T>
using Result = std::expected<T, VertexError>;

VertexError error(VertexErrorKind kind, std::string message) { return VertexError{kind, std::move(message)}; }

Result<std::unique_ptr<http::HttpClient>> build_client(std::chrono::seconds connect, std::chrono::seconds whole) {
  http::ClientOptions options;
  options.connect_timeout = connect;
  options.request_timeout = whole;
  auto client = http::one_shot_client(options);
  if (!client) return std::unexpected(error(VertexErrorKind::other, "client: " + client.error()));
  return std::move(*client);
}

// Bearer token in direct mode (fetched only now), the relay headers in relay mode.
Result<void> add_authorisation(http::Request& request, const VertexConfig& config, AccessTokens& tokens,
                               std::stop_token stop) {
  if (config.relay_token) {
    // Only the token is filled in, because add_auth_headers looks at nothing else once one is
    // present.
    transcription::VendorConfig relay;
    relay.gateway_token = config.relay_token;
    transcription::add_auth_headers(relay, request.headers);
    return {};
  }
  // A failed fetch leaves through TRY with its own VertexError, and the request is then not sent.
  auto token = TRY(tokens.get_access_token(stop));
  request.headers.push_back({"Authorization", "Bearer " + token});
  return {};
}

std::string url_for(const VertexConfig& config, Method method) {
  // The direct base is worked out in relay mode too; request_url drops it when the config has a
  // relay base.
  return request_url(config, method, hosts::vertex_ai_base(hosts::service_hosts(), config.region));
}

Result<nlohmann::json> audio_part(AudioSource& audio) {
  // Audio already in cloud storage goes as a reference: nothing is read here, and the inline limit
  // does not apply.
  if (auto* gcs = std::get_if<GcsUri>(&audio.source)) {
    const auto mime = AudioSource::mime_for_uri(gcs->uri);
    log::line("vertex", "gs audio: {} ({})", gcs->uri, mime);
    return file_data_part(gcs->uri, mime);
  }
  const auto& path = std::get<LocalPath>(audio.source).path;
  const auto mime = AudioSource::mime_for_path(path);
  auto too_large = [](std::uint64_t size) {
    return error(VertexErrorKind::file_too_large,
                 fmt::format("{} bytes exceeds Vertex 20MB inline limit — use AudioSource::GcsUri", size));
  };
  // Refuse a large file before reading it into memory.
  std::error_code ec;
  // A failed size query is passed over on purpose, since the read below reports the real error.
  // Audio of exactly the limit is accepted.
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kInlineAudioLimit) {
    return std::unexpected(too_large(size));
  }
  auto bytes = files::read_bytes(path);
  if (!bytes) return std::unexpected(error(VertexErrorKind::other, "read audio: " + bytes.error().message()));
  // The size is checked again on the bytes in hand, as the file may have grown since the query or
  // the query may have failed.
  if (bytes->size() > kInlineAudioLimit) return std::unexpected(too_large(bytes->size()));
  log::line("vertex", "inline audio: {} bytes ({})", bytes->size(), mime);
  return inline_data_part(*bytes, mime);
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  char32_t c;
  // decode_char's result moves the position on by the bytes it used, so characters are counted,
  // not bytes: "né" is three bytes and counts as 2.
  for (std::size_t at = 0; at < text.size(); ++count) at += text::decode_char(text, at, c);
  return count;
}

void log_finish(const TranscriptionResult& result) {
  const std::size_t chars = count_chars(result.text);
  // A count the service did not report is logged as 0.
  const std::uint64_t out_tokens = result.output_tokens.value_or(0);
  if (!result.finish_reason || *result.finish_reason == "STOP") {
    log::line("vertex", "finish_reason=STOP, {} chars, {} out_tokens, {} ms", chars, out_tokens, result.elapsed_ms);
  } else {
    log::line("vertex", "⚠️  finish_reason={} — transcript may be truncated! {} chars, {} out_tokens",
              *result.finish_reason, chars, out_tokens);
  }
}

std::uint64_t millis_since(const Clock& clock, Clock::steady_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  // The clock can be substituted, so a negative span is possible; cast to unsigned, -1 would turn
  // into an enormous duration.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

VertexError classify_transport_err(http::TransportError transport) {
  auto failure = http::failure_of(std::move(transport));
  return error(failure_kind(failure.kind), std::move(failure.message));
}

Result<TranscriptionResult> transcribe_streaming(const VertexConfig& config, AudioSource audio, std::string_view prompt,
                                                 const OnDelta& on_delta, const GoogleSeams& seams,
                                                 std::stop_token stop) {
  // Taken before anything else, so elapsed_ms includes reading the audio and fetching the token,
  // not just the exchange.
  const auto start = seams.clock->now();
  TRY(check_target(config));
  auto part = TRY(audio_part(audio));

  http::Request request;
  request.method = http::Method::post;
  request.url = url_for(config, Method::stream_generate);
  // dump() throws on strings that are not valid UTF-8, so the prompt must be valid. Inline audio
  // is already base64 and cannot trigger this.
  request.body = http::JsonBody{request_body(config, std::move(part), prompt).dump()};
  log::line("vertex", "POST {}", request.url);
  log::line("vertex", "auth: {}", config.relay_token ? "relay" : "direct");

  auto client = TRY(build_client(std::chrono::seconds(15), std::chrono::seconds(600)));
  // The token source is dereferenced in relay mode as well, so seams.tokens must not be null even
  // when no token is fetched.
  TRY(add_authorisation(request, config, *seams.tokens, stop));

  TranscriptionResult result;
  // Network pieces need not line up with events. The reader lives outside the callback so that an
  // event split over two pieces can be completed by the second.
  sse::EventReader events;
  bool stream_began = false;
  auto on_event = [&](std::string_view data) {
    auto chunk = parse_stream_chunk(data);
    // One unreadable event is logged and skipped; the text gathered before it stays, and later
    // events still count.
    if (!chunk) {
      log::line("vertex", "parse error: {} — payload: {}", chunk.error(), data);
      return;
    }
    apply_chunk(result, *chunk, on_delta);
  };
  // The callback refers to locals of this function, which works because send finishes before they
  // go out of scope.
  request.on_body_piece = [&](std::string_view piece) {
    stream_began = true;
    events.feed(piece, on_event);
    return true;
  };

  const auto response = client->send(request, stop);
  if (auto failure = http::failure_of(response)) {
    // Once a failure status has arrived it decides, whatever became of the body.
    if (failure->status != 0) {
      return std::unexpected(
          streaming_status_error(failure->status, reply_text::cut_body(failure->body, kStreamBodyQuote)));
    }
    // After the first piece, a failure without a status is reported as network whatever its own
    // kind, so a time-out halfway through is not a timeout error. Before it, the transport's kind
    // is kept.
    if (stream_began) return std::unexpected(error(VertexErrorKind::network, "read stream: " + failure->message));
    return std::unexpected(error(failure_kind(failure->kind), std::move(failure->message)));
  }
  // A stream can end normally without any text, for instance when every event was skipped, and
  // that must not pass as a transcript.
  if (result.text.empty()) {
    return std::unexpected(
        error(VertexErrorKind::parse, "stream ended with empty transcript — check prompt / audio format"));
  }
  result.elapsed_ms = millis_since(*seams.clock, start);
  log_finish(result);
  return result;
}

Result<GeneratedText> generate_text(const VertexConfig& config, std::string_view system_prompt,
                                    std::string_view user_text, const GoogleSeams& seams, std::stop_token stop) {
  TRY(check_target(config));
  http::Request request;
  request.method = http::Method::post;
  request.url = url_for(config, Method::generate);
  // The user text fills the slot audio takes in a transcription, and the system prompt goes in as
  // the system instruction.
  request.body = http::JsonBody{request_body(config, text_part(user_text), system_prompt).dump()};
  log::line("vertex-text", "POST {}", request.url);

  auto client = TRY(build_client(std::chrono::seconds(10), std::chrono::seconds(120)));
  TRY(add_authorisation(request, config, *seams.tokens, stop));
  const auto response = client->send(request, stop);
  if (auto failure = http::failure_of(response)) {
    if (failure->status != 0) {
      return std::unexpected(
          generate_status_error(failure->status, reply_text::cut_body(failure->body, kGenerateBodyQuote)));
    }
    return std::unexpected(error(failure_kind(failure->kind), std::move(failure->message)));
  }
  // A complete reply has the same shape as one stream event, so the same parser serves. Here a
  // parse error ends the call, as there is no later event to make up for it.
  auto chunk = parse_stream_chunk(response->body);
  if (!chunk) return std::unexpected(error(VertexErrorKind::parse, "parse response: " + chunk.error()));
  std::string text = joined_text(*chunk);
  // Trimming is only for the test: a reply of blanks alone is refused, while an accepted one keeps
  // its surrounding whitespace.
  if (text::trim(text).empty())
    return std::unexpected(error(VertexErrorKind::parse, "empty candidates[].text in response"));
  return GeneratedText{std::move(text), chunk->usage_metadata.value_or(UsageMetadata{})};
}

}  // namespace parlix::vertex

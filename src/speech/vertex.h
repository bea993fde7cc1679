#pragma once
// Gemini on Vertex AI: a streamed transcription of one recording, and one text generation.
// Each call builds its own HTTP client and never retries; the job workers decide about that.
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http_client.h"
#include "speech/google_auth.h"
#include "speech/vertex_error.h"
#include "speech/vertex_protocol.h"

namespace parlix::vertex {

// What the Google calls reach outside themselves; the defaults are the process's own.
struct GoogleSeams {
  AccessTokens* tokens = &shared_access_tokens();
  Clock* clock = &real_clock();
};

struct GeneratedText {
  std::string text;
  UsageMetadata usage;  // all absent when the reply has none
};

// A transport failure of the HTTP client as a failure kind, with the transport's own text (the
// status's kind when the status line had arrived).
VertexError classify_transport_err(http::TransportError error);

// Streams the transcript of the audio. on_delta gets every text piece, in arrival order, on the
// calling thread right after it was appended; pieces delivered stay delivered when the call
// later fails. The whole exchange is limited to 600 s.
std::expected<TranscriptionResult, VertexError> transcribe_streaming(const VertexConfig& config, AudioSource audio,
                                                                     std::string_view prompt, const OnDelta& on_delta,
                                                                     const GoogleSeams& seams = {},
                                                                     std::stop_token stop = {});

// One complete reply to a system prompt and a user text, within 120 s.
std::expected<GeneratedText, VertexError> generate_text(const VertexConfig& config, std::string_view system_prompt,
                                                        std::string_view user_text, const GoogleSeams& seams = {},
                                                        std::stop_token stop = {});

}  // namespace parlix::vertex

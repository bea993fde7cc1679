#pragma once
// The speech-to-text client: one audio file, one multipart upload to an OpenAI-compatible
// endpoint, one JSON reply. Failures come back as TranscribeError kinds so callers can decide
// whether to retry; this module itself never retries and logs nothing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "speech/vendor_config.h"

namespace parlix::transcription {

enum class TranscribeErrorKind {
  network,
  timeout,
  server_busy,
  rate_limited,
  unauthorized,
  too_large,
  bad_request,
  http_other,
  other,
};

struct TranscribeError {
  TranscribeErrorKind kind = TranscribeErrorKind::other;
  std::string message{};     // network, timeout, other
  std::uint16_t status = 0;  // the HTTP kinds
  std::string body{};        // the HTTP kinds: at most 200 bytes of the response body

  static TranscribeError with_message(TranscribeErrorKind kind, std::string message);
  static TranscribeError with_status(TranscribeErrorKind kind, std::uint16_t status, std::string_view body);

  // Stable code: "network", "timeout", "server_busy", ...
  std::string_view code() const;
  // "network: ...", "server 503: ...", "auth 401: ...", or the message itself for other.
  // Also the display text.
  std::string to_log_string() const;
};

// Worth retrying: network, timeout, server_busy, rate_limited.
bool is_transient(const TranscribeError& error);

// A non-success status and its body (cut to 200 bytes on a character boundary).
TranscribeError classify_http_status(std::uint16_t status, std::string_view body);
// A failed transfer: once its status line had arrived, the status decides (as a status failure
// with the part of the body that came); otherwise the transport's kind.
TranscribeError classify_transport_error(const http::TransportError& error);

// "audio/wav" for a name ending in ".wav" (exactly), else "audio/mpeg".
std::string_view audio_content_type(std::string_view file_name);

// The transcript (possibly empty, also when it was a known phantom phrase) of the audio file.
// language: a language code, "auto" or empty to let the service detect it; words: the user's
// dictionary, sent as the prompt.
std::expected<std::string, TranscribeError> transcribe_audio(http::HttpClient& client, const VendorConfig& config,
                                                             const std::filesystem::path& path,
                                                             std::string_view language,
                                                             const std::vector<std::string>& words,
                                                             std::stop_token stop = {});
// The same over the shared client.
std::expected<std::string, TranscribeError> transcribe_audio(const VendorConfig& config,
                                                             const std::filesystem::path& path,
                                                             std::string_view language,
                                                             const std::vector<std::string>& words,
                                                             std::stop_token stop = {});

// Shared by the speech-to-text calls: sends a multipart form to "<base_url>/audio/transcriptions"
// with the endpoint's headers and reads the "text" member of the reply.
std::expected<std::string, TranscribeError> post_transcription(http::HttpClient& client, const VendorConfig& config,
                                                               http::MultipartBody form, std::stop_token stop);

}  // namespace parlix::transcription

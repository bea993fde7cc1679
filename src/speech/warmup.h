#pragma once
// Keeps pooled connections to the relay gateway and the account service warm, so the first
// request after a pause skips the connect and TLS handshake; and the end-to-end smoke test of
// the speech-to-text path with the built-in clip.
#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http_client.h"
#include "speech/transcription.h"
#include "speech/vendor_config.h"

namespace parlix::warmup {

inline constexpr std::chrono::milliseconds kWarmupTimeout{5000};
inline constexpr std::chrono::seconds kKeepalivePeriod{40};

// GET "<relay route to Groq>/models" and "<account service>/api/models" at the same time,
// without authentication, each limited to timeout; both outcomes are dropped unread.
void warmup_connection(http::HttpClient& client, std::stop_token stop = {},
                       std::chrono::milliseconds timeout = kWarmupTimeout);
void warmup_connection();

// Every period: one warm-up to its end. Returns only when stop is requested.
void run_keepalive_loop(http::HttpClient& client, Clock& clock, std::stop_token stop,
                        std::chrono::nanoseconds period = kKeepalivePeriod);

// Edit distance in characters (Unicode scalar values) between two texts.
std::size_t levenshtein(std::string_view a, std::string_view b);

// Lower-cased, everything but letters, digits and whitespace dropped, words joined by single
// blanks.
std::string normalize_reply(std::string_view text);

// Sends the built-in clip ("this is a test") through the endpoint. Success is a reply within an
// edit distance of 3 of that sentence; it returns the reply's text as received.
std::expected<std::string, transcription::TranscribeError> smoke_test_pipeline(
    http::HttpClient& client, const transcription::VendorConfig& config, std::stop_token stop = {});
std::expected<std::string, transcription::TranscribeError> smoke_test_pipeline(
    const transcription::VendorConfig& config, std::stop_token stop = {});

}  // namespace parlix::warmup

#pragma once
// Chat completions against an OpenAI-compatible endpoint: the request body, the reading of a
// reply (text and token usage) and the failure texts. The title and checklist calls share it.
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http_failure.h"
#include "base/json.h"
#include "speech/vendor_config.h"

namespace parlix::transcription {

// Token counts of one chat reply; a count is absent when the service did not report a usable one.
struct LlmUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> total_tokens;
  bool operator==(const LlmUsage&) const = default;
};

struct ChatReply {
  std::string text;  // after any reasoning block, trimmed; may be empty
  std::optional<LlmUsage> usage;
};

// A failed chat call; message is the display text. kind: the transport's or the status's kind,
// bad_reply for a success reply that is not JSON.
struct ChatError {
  std::string message;
  http::FailureKind kind = http::FailureKind::other;
  const std::string& to_string() const { return message; }
};

// At most this many leading bytes of an error reply's body are quoted in the failure text.
inline constexpr std::size_t kErrorBodyLimit = 200;

// {"max_tokens", "messages": [system, user], "model", "temperature"} in that member order.
// temperature is passed as JSON so a caller can send 0 as an integer or 0.2 as a number.
json::Json chat_request_body(std::string_view model, std::string_view system, std::string_view user,
                             std::uint32_t max_tokens, const json::Json& temperature);

// "LLM API error 500 Internal Server Error: <first 200 bytes of body>"
std::string llm_api_error_text(int status, std::string_view body);

// The reply text: choices[0].message.content when it is a string, else empty; only what follows
// the first "</think>" is kept, then trimmed.
std::string reply_text(const json::Json& reply);

// The "usage" member's counts; absent when there is no usage or none of its counts is a
// non-negative integer.
std::optional<LlmUsage> parse_usage(const json::Json& reply);

// A success reply's body to text and usage; a body that is not JSON is an error.
std::expected<ChatReply, ChatError> parse_chat_reply(std::string_view body);

// POSTs a chat body to "<base_url>/chat/completions" through HTTP_CLIENT with the endpoint's
// authentication headers and reads the reply. Failures: the transport error's text, "LLM API
// error ..." for a non-success status, the JSON reader's text for a body that is not JSON.
// Never retries.
std::expected<ChatReply, ChatError> post_chat(const VendorConfig& config, const json::Json& body,
                                              std::stop_token stop = {});

inline constexpr double kChatTemperature = 0.2;

// One chat completion: the system and user texts at temperature 0.2 within max_tokens.
std::expected<ChatReply, ChatError> run_llm_raw(const VendorConfig& config, std::string_view system,
                                                std::string_view user, std::uint32_t max_tokens,
                                                std::stop_token stop = {});

}  // namespace parlix::transcription

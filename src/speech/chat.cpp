/*
 * Sends one chat completion and turns whatever comes back into either a reply or an error with
 * display text. run_llm_raw builds a body and passes it to post_chat, which hands the body of a
 * success reply to parse_chat_reply; a caller that needs another temperature builds its own body
 * and calls post_chat directly. A reply that is valid JSON but has missing or mistyped members is
 * not an error: it gives empty text or absent usage. The functions here keep no state between
 * calls.
 */
#include "speech/chat.h"

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/http_status.h"
#include "base/redact.h"
#include "base/text.h"

namespace parlix::transcription {
namespace {

// A count must be stored as an integer: 12 is taken, while 12.0 and "12" give no count.
std::optional<std::uint64_t> count_at(const json::Json& usage, const char* name) {
  const auto it = usage.find(name);
  if (it == usage.end() || !it->is_number_integer()) return std::nullopt;
  // The unsigned case comes first because a value above the int64_t maximum would not survive the
  // signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

json::Json chat_request_body(std::string_view model, std::string_view system, std::string_view user,
                             std::uint32_t max_tokens, const json::Json& temperature) {
  json::Json body = json::Json::object();
  body["max_tokens"] = max_tokens;
  body["messages"] = json::Json::array({
      json::Json{{"content", std::string(system)}, {"role", "system"}},
      json::Json{{"content", std::string(user)}, {"role", "user"}},
  });
  body["model"] = std::string(model);
  body["temperature"] = temperature;
  return body;
}

std::string llm_api_error_text(int status, std::string_view body) {
  // Redaction sees the whole body before it is shortened, so a secret that straddles the byte
  // limit is not cut in half before it can be recognised.
  return fmt::format("LLM API error {}: {}", http::status_text(status),
                     text::truncate_bytes(redact::secrets(body), kErrorBodyLimit));
}

std::string reply_text(const json::Json& reply) {
  // A view into reply, or empty when a level is absent or has the wrong type. Nothing is copied
  // until the return, so reply must stay unchanged until then.
  std::string_view content;
  if (reply.is_object()) {
    const auto choices = reply.find("choices");
    if (choices != reply.end() && choices->is_array() && !choices->empty()) {
      const json::Json& first = choices->front();
      if (first.is_object()) {
        const auto message = first.find("message");
        if (message != first.end() && message->is_object()) {
          const auto c = message->find("content");
          if (c != message->end() && c->is_string()) content = c->get_ref<const std::string&>();
        }
      }
    }
  }
  static constexpr std::string_view kThinkEnd = "</think>";
  // The opening tag is not looked for. In "<think>a</think> Hi " the closing tag is found at 8, so
  // 16 bytes go and trimming leaves "Hi". Without a closing tag the content stays whole.
  if (const auto at = content.find(kThinkEnd); at != std::string_view::npos) {
    content.remove_prefix(at + kThinkEnd.size());
  }
  return std::string(text::trim(content));
}

std::optional<LlmUsage> parse_usage(const json::Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto usage = reply.find("usage");
  if (usage == reply.end() || !usage->is_object()) return std::nullopt;
  LlmUsage out{count_at(*usage, "prompt_tokens"), count_at(*usage, "completion_tokens"),
               count_at(*usage, "total_tokens")};
  // Tests whether a count is present, not its value: a reported total of 0 still yields a usage.
  if (!out.prompt_tokens && !out.completion_tokens && !out.total_tokens) return std::nullopt;
  return out;
}

std::expected<ChatReply, ChatError> parse_chat_reply(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(ChatError{parsed.error().to_string(), http::FailureKind::bad_reply});
  // Any valid JSON succeeds here; "[]" gives empty text and no usage, so callers must cope with an
  // empty reply.
  return ChatReply{reply_text(*parsed), parse_usage(*parsed)};
}

std::expected<ChatReply, ChatError> post_chat(const VendorConfig& config, const json::Json& body,
                                              std::stop_token stop) {
  http::Request request;
  request.method = http::Method::post;
  request.url = config.base_url + "/chat/completions";
  request.body = http::JsonBody{json::dump(body)};
  add_auth_headers(config, request.headers);
  const auto response = http::HTTP_CLIENT().send(request, stop);
  if (auto failure = http::failure_of(response)) {
    // Status 0 marks a failure that has no HTTP status to quote, so its own message is passed on.
    // Otherwise the text is built from the status and body, and the kind is kept either way.
    if (failure->status == 0) return std::unexpected(ChatError{std::move(failure->message), failure->kind});
    return std::unexpected(ChatError{llm_api_error_text(failure->status, failure->body), failure->kind});
  }
  return parse_chat_reply(response->body);
}

std::expected<ChatReply, ChatError> run_llm_raw(const VendorConfig& config, std::string_view system,
                                                std::string_view user, std::uint32_t max_tokens, std::stop_token stop) {
  return post_chat(config, chat_request_body(config.model, system, user, max_tokens, kChatTemperature), stop);
}

}  // namespace parlix::transcription

/*
 * Checks a page message's size, parses it and passes it on, and turns replies and events into JSON
 * text.
 */
#include "app/bridge/page_channel.h"

#include <fmt/format.h>

#include "base/json_text.h"

namespace parlix::app {

void handle_page_message(std::string_view text, const PageEndpoints& to, Respond respond) {
  // A text of exactly 4,194,304 bytes still passes; one byte more is answered before any parsing.
  if (text.size() > kMaxPageMessageBytes) {
    return respond(std::unexpected(fmt::format("bridge message refused: {} bytes, more than the {} a message may have",
                                               text.size(), kMaxPageMessageBytes)));
  }
  auto message = parse_bridge_message(text);
  if (!message) return respond(std::unexpected(std::move(message.error())));
  handle_bridge_message(std::move(*message), to, std::move(respond));
}

std::string reply_text(const json::Json& reply) {
  if (const auto raw = json::raw_text(reply)) return std::string(*raw);
  return json::dump(reply);
}

std::string event_frame(std::string_view name, std::string_view payload_json) {
  // The name is dumped to get its quotes and escapes; payload_json goes in verbatim, so it must
  // already be valid JSON.
  return fmt::format(R"({{"event":{},"payload":{}}})", json::dump(json::Json(name)), payload_json);
}

}  // namespace parlix::app

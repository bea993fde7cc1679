#include "app/bridge/page_channel.h"

#include <fmt/format.h>

namespace parlix::app {

namespace {

// The shell operation a message names, or nothing when it is not a shell message.
std::optional<std::pair<std::string, json::Json>> shell_message(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto op = parsed->find("shell");
  if (op == parsed->end() || !op->is_string()) return std::nullopt;
  const auto args = parsed->find("args");
  return std::pair{op->get<std::string>(), args == parsed->end() ? json::Json::object() : *args};
}

}  // namespace

void handle_page_message(std::string_view text, const PageEndpoints& to, Respond respond) {
  if (auto shell = shell_message(text)) return to.shell.call(shell->first, shell->second, std::move(respond));
  auto message = parse_bridge_message(text);
  if (!message) return respond(std::unexpected(std::move(message.error())));
  handle_bridge_message(std::move(*message), to.dispatcher, to.listened, std::move(respond));
}

std::string event_frame(std::string_view name, std::string_view payload_json) {
  return fmt::format(R"({{"event":{},"payload":{}}})", json::dump(json::Json(name)), payload_json);
}

}  // namespace parlix::app

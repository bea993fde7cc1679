/*
 * Turns the page's JSON text into one of four message types and routes each to its endpoint.
 * Parsing comes first and has no side effects; handle_bridge_message then passes the responder on
 * with commands and shell operations, and answers listen and unlisten itself. ListenedEvents locks
 * on each call.
 */
#include "app/bridge/bridge_messages.h"

namespace parlix::app {

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected("malformed bridge message: " + parsed.error().to_string());
  json::Json& msg = *parsed;
  if (!msg.is_object()) return std::unexpected(std::string("malformed bridge message: not an object"));
  // Gives null for a member that is absent or not a string, so {"shell":5,"cmd":"x"} is still read
  // as a command.
  const auto name_of = [&](const char* key) -> const std::string* {
    const auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // A shell operation wins over a command named in the same message.
  if (const auto* op = name_of("shell")) {
    const auto args = msg.find("args");
    return ShellMessage{*op, args == msg.end() ? json::Json::object() : std::move(*args)};
  }
  if (const auto* cmd = name_of("cmd")) {
    const auto bytes = msg.find("bytes");
    // Only the JSON value true matches; 1 or "true" does not. Any args in such a message are
    // ignored.
    if (bytes != msg.end() && *bytes == true) return CommandArgs::bytes(*cmd);
    const auto args = msg.find("args");
    return CommandArgs(*cmd, args == msg.end() ? json::Json::object() : std::move(*args));
  }
  if (const auto* event = name_of("listen")) return ListenMessage{*event};
  if (const auto* event = name_of("unlisten")) return UnlistenMessage{*event};
  return std::unexpected(std::string("malformed bridge message: no cmd, shell, listen or unlisten"));
}

void ListenedEvents::add(std::string event) {
  std::lock_guard lock(mutex_);
  // A set keeps no count: after two listens for one event, a single unlisten ends it.
  events_.insert(std::move(event));
}

void ListenedEvents::remove(std::string_view event) {
  std::lock_guard lock(mutex_);
  // The set's std::less<> allows lookup by view without building a string; removing an unknown
  // event does nothing.
  if (const auto it = events_.find(event); it != events_.end()) events_.erase(it);
}

void ListenedEvents::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool ListenedEvents::contains(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return events_.contains(event);
}

void handle_bridge_message(BridgeMessage message, const PageEndpoints& to, Respond respond) {
  if (auto* call = std::get_if<CommandArgs>(&message)) {
    to.dispatcher.invoke(std::move(*call), std::move(respond));
  } else if (auto* shell = std::get_if<ShellMessage>(&message)) {
    to.shell.call(shell->operation, shell->args, std::move(respond));
  } else if (auto* listen = std::get_if<ListenMessage>(&message)) {
    to.listened.add(std::move(listen->event));
    respond(json::Json(nullptr));
  } else {
    // The three other alternatives are ruled out above, so this get cannot throw for a message
    // that holds a value.
    to.listened.remove(std::get<UnlistenMessage>(message).event);
    respond(json::Json(nullptr));
  }
}

}  // namespace parlix::app

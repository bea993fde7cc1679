/*
 * Turns one JSON message from the page into a call on the command dispatcher or the shell
 * operations, and the result back into JSON text. handle_message checks the message's shape first,
 * and each path ends either in an error answered here or in a call that is handed the `answer`
 * callback.
 */
#include "app/page_bridge.h"

#include <fmt/format.h>

namespace parlix::page_bridge {

namespace {

std::unexpected<std::string> malformed(std::string_view why) {
  return std::unexpected(fmt::format("malformed bridge message: {}", why));
}

}  // namespace

std::string reply_text(const CommandResult& result) {
  json::Json reply = json::Json::object();
  if (result) reply["ok"] = *result;
  else reply["error"] = result.error();
  return json::dump(reply);
}

std::string event_text(std::string_view name, const json::Json& payload) {
  json::Json frame = json::Json::object();
  frame["event"] = name;
  frame["payload"] = payload;
  return json::dump(frame);
}

void handle_message(std::string_view message, const Targets& targets,
                    std::function<void(std::string reply)> reply) {
  // Owns the reply function and is copied into the call, so a command can answer after
  // handle_message has returned.
  auto answer = [reply = std::move(reply)](const CommandResult& result) { reply(reply_text(result)); };
  const auto parsed = json::parse_strict(message);
  if (!parsed) return answer(malformed(parsed.error().to_string()));
  const json::Json& m = *parsed;
  if (!m.is_object()) return answer(malformed("not an object"));
  const auto kind = m.find("kind");
  const auto args_it = m.find("args");
  // Missing and null `args` both become an empty object, so a command without arguments may leave
  // them out.
  json::Json args = args_it == m.end() || args_it->is_null() ? json::Json::object() : *args_it;
  if (!args.is_object()) return answer(malformed("`args` is not an object"));

  if (kind != m.end() && *kind == "invoke") {
    const auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return answer(malformed("`cmd` is not a text"));
    const std::string name = cmd->get<std::string>();
    // False means the dispatcher did not take the call and will not answer, so the error is sent
    // here; on true nothing more may be sent, or the page would get two replies.
    if (!targets.dispatch || !targets.dispatch(name, std::move(args), answer))
      answer(std::unexpected(fmt::format("Command {} not found", name)));
    return;
  }
  if (kind != m.end() && *kind == "shell") {
    const auto op = m.find("op");
    if (op == m.end() || !op->is_string()) return answer(malformed("`op` is not a text"));
    if (!targets.shell) return answer(std::unexpected(std::string("no shell operations")));
    return targets.shell->call(op->get<std::string>(), args, answer);
  }
  answer(malformed("unknown `kind`"));
}

}  // namespace parlix::page_bridge

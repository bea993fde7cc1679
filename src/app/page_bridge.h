#pragma once
// The page's side of the command bridge as the core sees it, one form for both transports (the
// window's WebKit message handler and the test host's HTTP):
//   message {"kind":"invoke","cmd":NAME,"args":{...}} | {"kind":"shell","op":NAME,"args":{...}}
//   reply   {"ok":VALUE} | {"error":TEXT}
//   event   {"event":NAME,"payload":VALUE}
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell_operations.h"
#include "base/json.h"

namespace parlix::page_bridge {

using CommandResult = std::expected<json::Json, std::string>;
using CommandReply = std::function<void(CommandResult)>;
// Hands one call to the command dispatcher; false when the name is not a command. A recognised
// call is answered through reply exactly once, possibly later and on another thread.
using CommandDispatch = std::function<bool(std::string_view name, json::Json args, CommandReply reply)>;

struct Targets {
  CommandDispatch dispatch;
  const shell::Operations* shell = nullptr;
};

// Answers one message from the page through reply (the JSON text of the reply), exactly once.
void handle_message(std::string_view message, const Targets& targets,
                    std::function<void(std::string reply)> reply);

std::string reply_text(const CommandResult& result);

// The JSON text that carries one event to the page.
std::string event_text(std::string_view name, const json::Json& payload);

}  // namespace parlix::page_bridge

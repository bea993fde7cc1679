#pragma once
// What travels between the page and the shell, whatever the transport (the window's script
// message handler, or the test host's HTTP routes). The page sends one JSON message per call:
//   {"cmd": "<command>", "args": {...}}     a command call; the answer is the reply's JSON
//                                           text, or the error text unchanged
//   {"cmd": "<command>", "bytes": true}     a command call whose arguments were raw bytes
//   {"shell": "<operation>", "args": {...}} a shell operation (shell_operations.h), checked
//                                           against the capability; answers its result or error
//   {"listen": "<event>"}                   the page now listens to <event> (answer: null)
//   {"unlisten": "<event>"}                 the page no longer listens to <event> (answer: null)
// Events reach the page as (name, payload JSON text), handed over as data to one page function.
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "app/bridge/shell_operations.h"
#include "app/commands/command_args.h"
#include "app/commands/command_dispatcher.h"

namespace parlix::app {

struct ShellMessage {
  std::string operation;
  json::Json args;
};
struct ListenMessage {
  std::string event;
};
struct UnlistenMessage {
  std::string event;
};
using BridgeMessage = std::variant<CommandArgs, ShellMessage, ListenMessage, UnlistenMessage>;

// Parses one message from the page; the error text says what is wrong with it.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// The set of events a page listens to, shared between the thread that handles the page's
// messages and the threads that emit. Thread-safe.
class ListenedEvents {
 public:
  void add(std::string event);
  void remove(std::string_view event);
  void clear();  // the page was reloaded
  bool contains(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> events_;
};

// Where the page's messages go.
struct PageEndpoints {
  const CommandDispatcher& dispatcher;
  ListenedEvents& listened;
  const shell::Operations& shell;
};

// Handles one parsed message: a command goes to the dispatcher (answering "Command <name> not
// found" for an unknown name), a shell operation to the operations, listen and unlisten update
// `listened` and answer null.
void handle_bridge_message(BridgeMessage message, const PageEndpoints& to, Respond respond);

}  // namespace parlix::app

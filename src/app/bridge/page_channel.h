#pragma once
// One message from the page, whatever the transport (the window's script message handler or the
// test host's HTTP): a shell operation, checked against the capability, or one of the bridge
// messages of bridge_messages.h.
//   {"shell": "<operation>", "args": {...}}   a shell operation (shell_operations.h); the answer
//                                            is its JSON result or its error text
#include <string>
#include <string_view>

#include "app/commands/command_dispatcher.h"
#include "app/bridge/bridge_messages.h"
#include "app/bridge/shell_operations.h"

namespace parlix::app {

struct PageEndpoints {
  const CommandDispatcher& dispatcher;
  ListenedEvents& listened;
  const shell::Operations& shell;
};

// Answers the message through respond, exactly once (restart excepted), possibly later and on
// another thread; a malformed message is answered with the reason.
void handle_page_message(std::string_view text, const PageEndpoints& to, Respond respond);

// {"event":"<name>","payload":<payload_json>}: one event as one line of JSON, for transports that
// carry the name and the payload in one text.
std::string event_frame(std::string_view name, std::string_view payload_json);

}  // namespace parlix::app

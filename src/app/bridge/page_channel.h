#pragma once
// One message from the page, whatever the transport (the window's script message handler or the
// test host's HTTP): parsed once, then answered as bridge_messages.h describes.
#include <cstddef>
#include <string>
#include <string_view>

#include "app/bridge/bridge_messages.h"

namespace parlix::app {

// Larger messages are refused unread: the largest real ones (a user's whole dictionary or
// checklists) are some kilobytes, and a JSON value of hundreds of megabytes takes gigabytes to
// parse and copy.
inline constexpr std::size_t kMaxPageMessageBytes = std::size_t{4} << 20;

// Answers the message through respond, exactly once (restart excepted), possibly later and on
// another thread; a malformed or oversized message is answered with the reason.
void handle_page_message(std::string_view text, const PageEndpoints& to, Respond respond);

// A command's reply as its transport carries it: compact JSON; a raw value (json::raw, a text a
// command joined itself) as that text, not written out again.
std::string reply_text(const json::Json& reply);

// {"event":"<name>","payload":<payload_json>}: one event as one line of JSON, for transports that
// carry the name and the payload in one text.
std::string event_frame(std::string_view name, std::string_view payload_json);

}  // namespace parlix::app

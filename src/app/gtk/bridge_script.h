#pragma once
// The page-side half of the window's bridge, injected before any page script runs: a plain pipe.
// The page posts its messages (bridge_messages.h) to the script message handler itself, and
// hands one receiver to window.__parlix.receive(callback); every event the shell delivers
// reaches that receiver as callback(name, payloadJson). Which events the page listens to, and
// to whom each goes, the page keeps track of itself.
#include <string_view>

namespace parlix::app::gtk {

// The name of the script message handler the page posts to.
inline constexpr std::string_view kBridgeHandler = "parlix";

std::string_view bridge_script();

// The function body the shell calls for each event; `name` and `payload` are its arguments.
inline constexpr std::string_view kDeliverEvent = "if (window.__parlix) window.__parlix.__deliver(name, payload);";

}  // namespace parlix::app::gtk

#pragma once
// The page-side half of the window's bridge, injected before any page script runs. It gives the
// page one object, window.__parlix:
//   invoke(cmd, args) -> Promise resolving with the command's JSON result, rejecting with the
//                        command's error text (a string, unchanged)
//   listen(event, callback) -> Promise of an unlisten function; callback({event, payload})
// Events arrive through __parlix.__deliver(name, payloadJson), which the shell calls with both
// values passed as data.
#include <string_view>

namespace parlix::app::gtk {

// The name of the script message handler the page posts to.
inline constexpr std::string_view kBridgeHandler = "parlix";

std::string_view bridge_script();

// The function body the shell calls for each event; `name` and `payload` are its arguments.
inline constexpr std::string_view kDeliverEvent = "if (window.__parlix) window.__parlix.__deliver(name, payload);";

}  // namespace parlix::app::gtk

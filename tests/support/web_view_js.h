#pragma once
// Driving a real WebKitGTK web view from a test on the main thread: spin the loop until a
// condition holds, and run script in the page.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/json.h"

namespace parlix::testing {

// Runs the main loop until `done` holds or `limit` passes; returns whether it holds.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(15));

// Runs an async function body in the page and returns its result as JSON ("error: ..." on a
// script error, null for undefined).
json::Json run_js(WebKitWebView* view, const std::string& body);

}  // namespace parlix::testing

#pragma once
// Driving a real WebKitGTK web view from a test on the main thread: spin the loop until a
// condition holds, and run script in the page.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "support/eventually.h"

namespace parlix::testing {

// Runs the main loop until `done` holds; fails when `limit` passes first, naming `what`.
::testing::AssertionResult pump_until(std::string_view what, const std::function<bool()>& done,
                                      std::chrono::milliseconds limit = kWaitBound);
// Unnamed: whether `done` holds before `limit` passes. New waits name their condition (above).
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitBound);

// Runs the main loop for `span` whatever happens: for a check that something does not happen.
void pump_for(std::chrono::milliseconds span);

// Runs an async function body in the page and returns its result as JSON ("error: ..." on a
// script error, null for undefined).
json::Json run_js(WebKitWebView* view, const std::string& body);

}  // namespace parlix::testing

/*
 * Wraps a line of text as JSON and emits it as "debug".
 */
#include "recording/debug_event.h"

namespace parlix {

void emit_debug(platform::AppHandle& app, std::string text) { app.emit("debug", json::Json(std::move(text))); }

}  // namespace parlix

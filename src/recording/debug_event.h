#pragma once
// The page's debug log: one line of text as the event "debug".
#include <string>

#include "platform/app_handle.h"

namespace parlix {

void emit_debug(platform::AppHandle& app, std::string text);

}  // namespace parlix

#pragma once
// Desktop notifications as the core asks for them: through the application handle that the
// setup step stores once, as its first act. A notification asked for before that is dropped.
#include <string_view>

#include "platform/app_handle.h"

namespace parlix::notify {

// Shows title and body (plain text) through `handle`, the stored cell's content; null before
// setup stored it. Never fails toward the caller.
void show(platform::AppHandle* handle, std::string_view title, std::string_view body);

}  // namespace parlix::notify

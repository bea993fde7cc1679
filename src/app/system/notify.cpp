/*
 * Forwards a notification to the application handle; with a null handle, only its title is logged.
 */
#include "app/system/notify.h"

#include "base/log.h"

namespace parlix::notify {

void show(platform::AppHandle* handle, std::string_view title, std::string_view body) {
  if (!handle) {
    log::line("notify", "show() before init(); dropped: {}", title);
    return;
  }
  handle->notify(title, body);
}

}  // namespace parlix::notify

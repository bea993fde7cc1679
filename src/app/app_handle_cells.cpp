/*
 * Keeps the first handle it is given under a mutex and hands readers shared ownership, so a handle
 * in use stays alive.
 */
#include "app/app_handle_cells.h"

namespace parlix::app {

bool AppHandleCell::set(std::shared_ptr<platform::AppHandle> handle) {
  std::lock_guard lock(mutex_);
  if (handle_) return false;
  handle_ = std::move(handle);
  return true;
}

std::shared_ptr<platform::AppHandle> AppHandleCell::get() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

AppHandleCell& notify_app_handle() {
  static AppHandleCell cell;
  return cell;
}

}  // namespace parlix::app

#pragma once
// The application handle as the notification code reaches it: a cell filled once by the setup
// step. Until then a reader finds none (a notification asked for that early
// is dropped by its caller). Thread-safe.
#include <memory>
#include <mutex>

#include "platform/app_handle.h"

namespace parlix::app {

class AppHandleCell {
 public:
  // Stores the handle unless one is stored already; true when this call stored it.
  bool set(std::shared_ptr<platform::AppHandle> handle);
  // Null before the first set.
  std::shared_ptr<platform::AppHandle> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<platform::AppHandle> handle_;
};

// Used by the desktop notifications.
AppHandleCell& notify_app_handle();

}  // namespace parlix::app

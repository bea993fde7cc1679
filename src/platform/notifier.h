#pragma once
// Desktop notifications.
//
// Contract:
// - show hands one notification (plain-text title and body) over and returns at once, from any
//   thread; the notifications are shown one after the other in the order given, never on the
//   caller's thread.
// - Failures never reach the caller: the backend logs them. A desktop without a notification
//   service is not a failure; it logs one line and shows nothing.
// - Destroying the notifier shows what was handed over before, then stops.
#include <string_view>

namespace parlix::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void show(std::string_view title, std::string_view body) = 0;
};

}  // namespace parlix::platform

/*
 * Copies each title and body into a list under a mutex, so code on another thread may notify while
 * the test reads.
 */
#pragma once
// A Notifier that keeps every notification it was handed, in order.
#include <mutex>
#include <string>
#include <vector>

#include "platform/notifier.h"

namespace parlix::platform::fake {

struct ShownNotification {
  std::string title;
  std::string body;
  bool operator==(const ShownNotification&) const = default;
};

class FakeNotifier final : public Notifier {
 public:
  void show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    // The views may refer to text that ends with the call, so owned strings are stored.
    shown_.push_back({std::string(title), std::string(body)});
  }
  std::vector<ShownNotification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ShownNotification> shown_;
};

}  // namespace parlix::platform::fake

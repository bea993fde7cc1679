#pragma once
// GlobalKeys for tests: remembers the grabs and lets the test play key presses into the
// handler (on the test's thread).
#include <mutex>
#include <optional>

#include "platform/global_keys.h"

namespace parlix::platform::fake {

class FakeGlobalKeys final : public GlobalKeys {
 public:
  std::expected<std::unique_ptr<KeyWatch>, std::string> start(std::vector<KeyChord> grabs,
                                                               KeyHandler handler) override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(*fail_);
    grabs_ = std::move(grabs);
    handler_ = std::move(handler);
    return std::make_unique<KeyWatch>();
  }
  void fail_start(std::optional<std::string> error) { fail_ = std::move(error); }
  std::vector<KeyChord> grabs() const {
    std::lock_guard lock(mutex_);
    return grabs_;
  }
  void key(std::uint16_t key, const KeyModifiers& held, bool down, bool repeat = false) { handler_.on_key(key, held, down, repeat); }
  void modifiers(const KeyModifiers& held) { handler_.on_modifiers(held); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> fail_;
  std::vector<KeyChord> grabs_;
  KeyHandler handler_;
};

}  // namespace parlix::platform::fake

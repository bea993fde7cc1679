/*
 * Stands in for the system keyboard: start() stores the chords and the handler, and key() and
 * modifiers() then call that handler directly. No thread runs and nothing is matched against the
 * stored grabs, so the test alone decides which events arrive. The returned watch holds its own
 * copies of the source name and the observe-only flag and has no link back to this object.
 */
#pragma once
// GlobalKeys for tests: remembers the grabs and lets the test play key presses into the
// handler (on the test's thread).
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/global_keys.h"

namespace parlix::platform::fake {

class FakeGlobalKeys final : public GlobalKeys {
 public:
  explicit FakeGlobalKeys(std::string source = "test keys") : source_(std::move(source)) {}
  std::string backend() const override { return source_; }
  std::expected<std::unique_ptr<KeyWatch>, std::string> start(std::vector<KeyChord> grabs,
                                                              KeyHandler handler) override {
    std::lock_guard lock(mutex_);
    // A failed start returns before the moves, so the grabs and handler of an earlier successful
    // start stay in place.
    if (fail_) return std::unexpected(*fail_);
    grabs_ = std::move(grabs);
    handler_ = std::move(handler);
    // The flag is copied here, so a later observe_only() changes only watches started after it.
    return std::make_unique<Watch>(observe_only_, source_);
  }
  void fail_start(std::optional<std::string> error) { fail_ = std::move(error); }
  // The watch then only observes, as one over the kernel's input devices.
  void observe_only(bool yes) { observe_only_ = yes; }
  std::vector<KeyChord> grabs() const {
    std::lock_guard lock(mutex_);
    return grabs_;
  }
  // Needs an earlier successful start() whose handler has on_key set: calling an empty
  // std::function throws std::bad_function_call.
  void key(std::uint16_t key, const KeyModifiers& held, bool down, bool repeat = false) {
    handler_.on_key(key, held, down, repeat);
  }
  void modifiers(const KeyModifiers& held) { handler_.on_modifiers(held); }

 private:
  class Watch final : public KeyWatch {
   public:
    Watch(bool observe_only, std::string source) : observe_only_(observe_only), source_(std::move(source)) {}
    bool keeps_grabs_from_focus() const override { return !observe_only_; }
    std::string_view source() const override { return source_; }

   private:
    bool observe_only_;
    std::string source_;
  };

  const std::string source_;
  mutable std::mutex mutex_;
  bool observe_only_ = false;
  std::optional<std::string> fail_;
  std::vector<KeyChord> grabs_;
  KeyHandler handler_;
};

}  // namespace parlix::platform::fake

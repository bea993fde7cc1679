#pragma once
// A CuePlayer that only counts what it was asked to play. Thread-safe.
#include <mutex>
#include <vector>

#include "platform/cue_player.h"

namespace parlix::platform::fake {

class FakeCuePlayer final : public CuePlayer {
 public:
  void play(std::span<const unsigned char> wav) override {
    std::lock_guard lock(mutex_);
    played_.push_back(wav.data());
  }
  std::vector<const unsigned char*> played() const {
    std::lock_guard lock(mutex_);
    return played_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<const unsigned char*> played_;
};

}  // namespace parlix::platform::fake

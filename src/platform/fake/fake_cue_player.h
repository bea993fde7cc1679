#pragma once
// A CuePlayer that only notes what it was asked to play, and how. Thread-safe.
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/cue_player.h"

namespace parlix::platform::fake {

class FakeCuePlayer final : public CuePlayer {
 public:
  enum class How { started, to_end };

  void play(std::span<const unsigned char> wav) override { note(wav, How::started); }
  void play_to_end(std::span<const unsigned char> wav) override { note(wav, How::to_end); }

  std::vector<const unsigned char*> played() const {
    std::lock_guard lock(mutex_);
    return played_;
  }
  std::vector<How> how_played() const {
    std::lock_guard lock(mutex_);
    return how_;
  }
  // Called on the playing thread with each play, before it returns (may be empty).
  void set_listener(std::function<void(How)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

 private:
  void note(std::span<const unsigned char> wav, How how) {
    std::function<void(How)> listener;
    {
      std::lock_guard lock(mutex_);
      played_.push_back(wav.data());
      how_.push_back(how);
      listener = listener_;
    }
    if (listener) listener(how);
  }

  mutable std::mutex mutex_;
  std::vector<const unsigned char*> played_;
  std::vector<How> how_;
  std::function<void(How)> listener_;
};

}  // namespace parlix::platform::fake

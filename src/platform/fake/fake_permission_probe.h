#pragma once
// A PermissionProbe that answers what the test set (everything present by default).
#include <atomic>

#include "platform/permission_probe.h"

namespace parlix::platform::fake {

class FakePermissionProbe final : public PermissionProbe {
 public:
  bool keyboard_control() override { return keyboard_control_.load(); }
  bool microphone() override { return microphone_.load(); }
  bool system_audio() override { return system_audio_.load(); }

  void set(bool keyboard_control, bool microphone, bool system_audio) {
    keyboard_control_.store(keyboard_control);
    microphone_.store(microphone);
    system_audio_.store(system_audio);
  }

 private:
  std::atomic<bool> keyboard_control_ = true;
  std::atomic<bool> microphone_ = true;
  std::atomic<bool> system_audio_ = true;
};

}  // namespace parlix::platform::fake

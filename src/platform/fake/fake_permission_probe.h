#pragma once
// A PermissionProbe that answers what the test set (an X11 session with everything present by
// default).
#include <atomic>
#include <mutex>

#include "platform/permission_probe.h"

namespace parlix::platform::fake {

class FakePermissionProbe final : public PermissionProbe {
 public:
  DesktopSession session() override {
    std::lock_guard lock(mutex_);
    return session_;
  }
  KeyRoute key_reading() override {
    std::lock_guard lock(mutex_);
    return reading_;
  }
  KeyRoute key_sending() override {
    std::lock_guard lock(mutex_);
    return sending_;
  }
  bool microphone() override { return microphone_.load(); }
  bool system_audio() override { return system_audio_.load(); }

  // `keyboard_control`: keys read and sent through X11, or neither, in an X11 session.
  void set(bool keyboard_control, bool microphone, bool system_audio) {
    const KeyRoute route = keyboard_control ? KeyRoute::x11 : KeyRoute::none;
    set_keys({}, route, route);
    microphone_.store(microphone);
    system_audio_.store(system_audio);
  }

  void set_keys(DesktopSession session, KeyRoute reading, KeyRoute sending) {
    std::lock_guard lock(mutex_);
    session_ = session;
    reading_ = reading;
    sending_ = sending;
  }

  // Both keys routes are there.
  bool keyboard_control() { return key_reading() != KeyRoute::none && key_sending() != KeyRoute::none; }

 private:
  std::mutex mutex_;
  DesktopSession session_;
  KeyRoute reading_ = KeyRoute::x11;
  KeyRoute sending_ = KeyRoute::x11;
  std::atomic<bool> microphone_ = true;
  std::atomic<bool> system_audio_ = true;
};

}  // namespace parlix::platform::fake

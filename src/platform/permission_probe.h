#pragma once
// What the desktop offers of the three facilities the privacy permissions stand for.
//
// Contract:
// - Every call asks the system afresh (nothing is cached) and may block for as long as it takes
//   to reach the X server or the sound server, a few seconds at most; call it from any thread.
// - A facility that cannot be reached counts as absent; no call fails or throws.
namespace parlix::platform {

class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  // An X11 display with the XTest and XInput 2 extensions: global hotkeys and pasting work.
  virtual bool keyboard_control() = 0;
  // The sound server answers and has at least one input source that is not a monitor.
  virtual bool microphone() = 0;
  // The sound server's default output has a monitor source to capture the computer's sound.
  virtual bool system_audio() = 0;
};

}  // namespace parlix::platform

#pragma once
// The computer's own sound output, as it is played.
//
// Contract:
// - open starts capturing what the default output device plays (on Linux: the monitor of
//   PulseAudio's default sink) and delivers it as 32-bit float, interleaved stereo at 48000 Hz,
//   whatever the device's own format. Sounds this application plays itself are captured too.
// - The data callback runs on the audio system's own thread, one call at a time; it must not
//   block. The error callback runs on the same thread when the stream fails or ends on its own.
// - Destroying the returned CaptureStream stops capture; once the destructor returns no
//   callback runs any more and the audio system holds no stream of it.
// - "Failed" results carry a text saying what was missing or what the audio system answered.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/audio_input.h"

namespace parlix::platform {

inline constexpr std::uint32_t kSystemAudioRate = 48000;
inline constexpr std::uint16_t kSystemAudioChannels = 2;
// The most one delivery holds: the system sound is only recorded, and mixed every 100 ms.
inline constexpr auto kSystemAudioFragment = std::chrono::milliseconds(100);

class SystemAudio {
 public:
  virtual ~SystemAudio() = default;
  virtual std::expected<std::unique_ptr<CaptureStream>, std::string> open(DataCallback on_data,
                                                                          ErrorCallback on_error) = 0;
};

}  // namespace parlix::platform

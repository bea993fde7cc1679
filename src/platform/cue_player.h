#pragma once
// Short cue sounds.
//
// Contract:
// - play starts the playback of a whole RIFF WAVE file (PCM 16-bit) held in memory and returns
//   at once; the bytes must live for the whole process (embedded resources).
// - It never fails toward the caller and never blocks on the playback; a sound server that
//   cannot be reached means silence. Two sounds started close together play over each other.
// - play_to_end plays the same way but returns only once the sound has been played out, so a
//   capture of the sound output started afterwards does not hear it; at once when it cannot be
//   played, and after at most the sound's length plus kCueEndMargin whatever the sound server
//   does.
#include <chrono>
#include <span>

namespace parlix::platform {

inline constexpr auto kCueEndMargin = std::chrono::seconds(2);

class CuePlayer {
 public:
  virtual ~CuePlayer() = default;
  virtual void play(std::span<const unsigned char> wav) = 0;
  virtual void play_to_end(std::span<const unsigned char> wav) = 0;
};

}  // namespace parlix::platform

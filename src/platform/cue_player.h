#pragma once
// Short cue sounds.
//
// Contract:
// - play starts the playback of a whole RIFF WAVE file (PCM 16-bit) held in memory and returns
//   at once; the bytes must live for the whole process (embedded resources).
// - It never fails toward the caller and never blocks on the playback; a sound server that
//   cannot be reached means silence. Two sounds started close together play over each other.
#include <span>

namespace parlix::platform {

class CuePlayer {
 public:
  virtual ~CuePlayer() = default;
  virtual void play(std::span<const unsigned char> wav) = 0;
};

}  // namespace parlix::platform

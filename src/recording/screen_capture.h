#pragma once
// The computer's own sound for meeting recordings: chunks of 48 kHz interleaved stereo floats
// over a bounded channel, fed from the audio system's thread. The capture never waits for its
// consumer: when 512 chunks are waiting, further chunks are dropped.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "platform/system_audio.h"

namespace parlix::screen_capture {

// Interleaved stereo at 48000 Hz.
using AudioChunk = std::vector<float>;

inline constexpr std::size_t kChunkSlots = 512;

// The bytes as 32-bit floats in the order stored, rounded down to whole values.
AudioChunk chunk_from_bytes(std::span<const std::byte> bytes);

class SystemAudioStream {
 public:
  struct Started;
  // Starts capture; the error text says what the audio system answered.
  static std::expected<Started, std::string> start(platform::SystemAudio& system);

  SystemAudioStream(SystemAudioStream&&) noexcept = default;
  SystemAudioStream& operator=(SystemAudioStream&&) noexcept = default;
  // Drains the capture (what the server held is sent), closes the chunk channel (no chunk is
  // sent after that) and stops capture.
  ~SystemAudioStream();

 private:
  struct Output {
    std::mutex mutex;
    std::optional<Sender<AudioChunk>> sender;
  };
  SystemAudioStream() = default;

  std::shared_ptr<Output> output_;
  std::unique_ptr<platform::CaptureStream> stream_;
};

struct SystemAudioStream::Started {
  SystemAudioStream stream;
  Receiver<AudioChunk> chunks;
};

}  // namespace parlix::screen_capture

/*
 * Copies each buffer the audio system delivers into a float chunk and passes it on to the
 * consumer's receiver. The data callback and the stream object share one Output, which stays in
 * place when the stream object is moved and whose mutex guards the sender.
 */
#include "recording/screen_capture.h"

#include <cstring>

#include "base/log.h"

namespace parlix::screen_capture {

AudioChunk chunk_from_bytes(std::span<const std::byte> bytes) {
  AudioChunk chunk(bytes.size() / sizeof(float));
  // The byte count comes from the chunk, so a trailing partial float is left out: 10 bytes give 2
  // floats and copy 8.
  if (!chunk.empty()) std::memcpy(chunk.data(), bytes.data(), chunk.size() * sizeof(float));
  return chunk;
}

std::expected<SystemAudioStream::Started, std::string> SystemAudioStream::start(platform::SystemAudio& system) {
  auto [sender, receiver] = bounded_channel<AudioChunk>(kChunkSlots);
  SystemAudioStream s;
  s.output_ = std::make_shared<Output>();
  s.output_->sender.emplace(std::move(sender));

  auto on_data = [output = s.output_](const platform::SampleBuffer& buffer) {
    AudioChunk chunk = chunk_from_bytes(buffer.bytes);
    if (chunk.empty()) return;
    // Held across the send, so the destructor cannot destroy the sender midway; a later callback
    // finds none and drops its chunk.
    std::lock_guard lock(output->mutex);
    if (output->sender) (void)output->sender->try_send(std::move(chunk));
  };
  auto on_error = [](std::string_view message) {
    log::line("screen_capture", "stream stopped with error: {}", message);
  };
  auto stream = system.open(std::move(on_data), std::move(on_error));
  if (!stream) {
    // Makes the destructor of `s` return at once, with no stop logged for a capture that never
    // started.
    s.output_.reset();
    return std::unexpected(stream.error());
  }
  s.stream_ = std::move(*stream);
  log::line("screen_capture", "system audio capture started (48 kHz, 2ch)");
  return Started{std::move(s), std::move(receiver)};
}

SystemAudioStream::~SystemAudioStream() {
  // Also the case for a moved-from stream, such as `s` after a successful start.
  if (!output_) return;
  // What the server still holds goes out before the channel closes.
  if (stream_) stream_->drain(platform::kDrainLimit);
  {
    std::lock_guard lock(output_->mutex);
    output_->sender.reset();
  }
  stream_.reset();
  log::line("screen_capture", "system audio capture stopped");
}

}  // namespace parlix::screen_capture

#pragma once
// Decodes the audio track of a file (any container and codec FFmpeg reads) to mono 32-bit float
// samples at the track's own rate, packet by packet, so a long file is never held whole.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlix::decode {

class MonoDecoder {
 public:
  // Errors: "open audio: {}", "probe format: {}", "no default audio track", "unknown sample rate",
  // "make decoder: {}", "invalid sample rate (0)".
  static std::expected<MonoDecoder, std::string> open(const std::filesystem::path& path);

  MonoDecoder(MonoDecoder&&) noexcept;
  MonoDecoder& operator=(MonoDecoder&&) noexcept;
  ~MonoDecoder();

  // The rate of the decoded samples: the track's declared rate until the first frame is decoded,
  // then the rate of the decoded frames.
  std::uint32_t sample_rate() const;

  // Duration the container declares, when it declares one.
  std::optional<double> declared_duration_seconds() const;

  // Appends the next decoded samples to out. Returns false once the stream has ended and the
  // decoder is drained. Damaged packets are skipped. Errors: "read packet: {}", "decode packet: {}".
  std::expected<bool, std::string> next(std::vector<float>& out);

 private:
  struct State;
  explicit MonoDecoder(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// Decodes the whole file and returns its length in seconds (decoded samples / rate).
std::expected<double, std::string> decoded_duration_seconds(const std::filesystem::path& path);

}  // namespace parlix::decode

#pragma once
// Minimal WAV (RIFF) reading in batches and writing of 16-bit PCM: enough for the audio fakes,
// test fixtures and the encoder benchmark. Reads 16-bit PCM and 32-bit float, plain or
// WAVE_FORMAT_EXTENSIBLE.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace parlix::wav {

enum class Encoding { pcm16, float32 };

struct Format {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  Encoding encoding = Encoding::pcm16;
};

class Reader {
 public:
  // Errors are texts such as "not a WAV file" or "unsupported WAV encoding".
  static std::expected<Reader, std::string> open(const std::filesystem::path& path);

  const Format& format() const { return format_; }
  std::uint64_t total_frames() const { return total_frames_; }

  // Reads up to max_frames frames as interleaved floats in [-1, 1] (16-bit values / 32768);
  // an empty result at the end of the data.
  std::vector<float> read_floats(std::size_t max_frames);
  // Reads up to max_frames frames of 16-bit PCM (float files are converted); empty at the end.
  std::vector<std::int16_t> read_pcm16(std::size_t max_frames);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::vector<unsigned char> read_raw(std::size_t max_frames);

  std::unique_ptr<std::FILE, Closer> file_;
  Format format_;
  std::uint64_t total_frames_ = 0;
  std::uint64_t frames_left_ = 0;
};

// Writes interleaved 16-bit samples as a PCM WAV file.
std::expected<void, std::string> write_pcm16(const std::filesystem::path& path, std::uint32_t sample_rate,
                                             std::uint16_t channels, std::span<const std::int16_t> samples);

}  // namespace parlix::wav

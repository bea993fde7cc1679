#pragma once
// A recording's sample writer that keeps no audio: for runs of hours without encoding them.
#include <filesystem>
#include <fstream>
#include <memory>

#include "recording/meeting_recording.h"

namespace parlix::testing {

// Writes a one-byte file at the path and nothing else.
class NullWriter final : public recording::SampleWriter {
 public:
  explicit NullWriter(std::filesystem::path path) : path_(std::move(path)) { std::ofstream(path_).put('x'); }
  std::expected<void, encoder::EncoderError> write_samples(std::span<const float>) override { return {}; }
  std::expected<std::filesystem::path, encoder::EncoderError> finalize() override { return path_; }

 private:
  std::filesystem::path path_;
};

inline recording::OpenWriter null_writer() {
  return [](const std::filesystem::path& path, std::uint32_t,
            std::uint16_t) -> std::expected<std::unique_ptr<recording::SampleWriter>, encoder::EncoderError> {
    return std::make_unique<NullWriter>(path);
  };
}

}  // namespace parlix::testing

#pragma once
// A recording's sample writer that keeps no audio: for runs of hours without encoding them.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

// How many samples went into each file (by file name) through a counting writer.
class WrittenSamples {
 public:
  void add(const std::string& file, std::uint64_t samples) {
    std::lock_guard lock(mutex_);
    counts_[file] += samples;
  }
  std::uint64_t of(const std::string& file) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(file);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> counts_;
};

// A null writer that counts the samples written to each file.
inline recording::OpenWriter counting_writer(std::shared_ptr<WrittenSamples> written) {
  class Counting final : public recording::SampleWriter {
   public:
    Counting(std::filesystem::path path, std::shared_ptr<WrittenSamples> written)
        : inner_(path), file_(path.filename().string()), written_(std::move(written)) {
      written_->add(file_, 0);
    }
    std::expected<void, encoder::EncoderError> write_samples(std::span<const float> samples) override {
      written_->add(file_, samples.size());
      return {};
    }
    std::expected<std::filesystem::path, encoder::EncoderError> finalize() override { return inner_.finalize(); }

   private:
    NullWriter inner_;
    std::string file_;
    std::shared_ptr<WrittenSamples> written_;
  };
  return [written](const std::filesystem::path& path, std::uint32_t,
                   std::uint16_t) -> std::expected<std::unique_ptr<recording::SampleWriter>, encoder::EncoderError> {
    return std::make_unique<Counting>(path, written);
  };
}

}  // namespace parlix::testing

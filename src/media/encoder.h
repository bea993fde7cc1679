#pragma once
// Incremental MP3 writer: float samples in, a constant 128 kbit/s MP3 file (LAME quality 4) out,
// while the audio is still being captured. Used by meeting recordings (48 kHz stereo, and each
// 30-second piece), dictation (mono at the microphone's rate) and the import of long files.
//
// One thread owns an encoder at a time; it is moved, never shared, and holds no lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace parlix::encoder {

enum class EncoderErrorKind {
  create,  // LAME could not be created
  setup,   // LAME refused a parameter
  io,      // the file could not be created or written
  encode,  // LAME failed while encoding a batch
  flush,   // LAME failed while flushing
};

// Stable short code of a kind: "create", "setup", "io", "encode", "flush".
const char* code(EncoderErrorKind kind);

struct EncoderError {
  EncoderErrorKind kind;
  std::string message;  // "set_brate: BadBRate", "encode: NoMem", or the I/O error's text
};

// LAME's return codes by name: set-up steps and encoding use different tables.
std::string setup_error_name(int code);
std::string encode_error_name(int code);

// Float sample to 16-bit PCM: NaN becomes 0, values are clamped to [-1, 1], then scaled by
// 32767 and truncated toward zero (so -1.0 gives -32767, never -32768).
std::int16_t to_pcm16(float sample);
void to_pcm16(std::span<const float> in, std::span<std::int16_t> out);

struct Mp3Options {
  // No bit reservoir: every frame decodes without the ones before it, so any run of whole
  // frames of the stream is a playable file of its own. A little less quality at the same rate.
  bool standalone_frames = false;
  // Given every run of bytes as it goes to the file, in order (whole frames or not).
  std::function<void(std::span<const unsigned char>)> on_bytes = {};
};

class Mp3Encoder {
 public:
  // Sets LAME up (channels below 2 encode as mono, 2 or more as stereo) and creates the file
  // (truncated when present). No file is created when a LAME step fails.
  static std::expected<Mp3Encoder, EncoderError> create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                        std::uint16_t channels, Mp3Options options = {});

  Mp3Encoder(Mp3Encoder&&) noexcept;
  Mp3Encoder& operator=(Mp3Encoder&&) noexcept;
  // Without finalize: the buffered bytes are written out, the frames still inside LAME are lost.
  ~Mp3Encoder();

  // Encodes one batch (interleaved when stereo; a trailing half frame is not encoded) and
  // writes what LAME produced. An empty batch does nothing. After an error the encoder stays
  // usable.
  std::expected<void, EncoderError> write_samples(std::span<const float> samples);

  // The same for samples already turned into 16-bit PCM by to_pcm16: the bytes are those
  // write_samples gives for the floats they came from.
  std::expected<void, EncoderError> write_pcm16(std::span<const std::int16_t> samples);

  // Flushes LAME (no end-of-stream tag) and the file, closes both and returns the path. The
  // encoder is spent afterwards, whether it succeeded or not.
  std::expected<std::filesystem::path, EncoderError> finalize() &&;

  std::uint16_t channels() const { return channels_; }

 private:
  friend class Mp3FrameFile;
  struct Lame;
  class FileWriter;
  Mp3Encoder(std::filesystem::path path, std::unique_ptr<FileWriter> writer, std::unique_ptr<Lame> lame,
             std::uint16_t channels);

  std::expected<void, EncoderError> push_out_buffered_samples();
  std::expected<void, EncoderError> write_out(std::span<const unsigned char> bytes);

  std::filesystem::path path_;
  std::unique_ptr<FileWriter> writer_;
  std::unique_ptr<Lame> lame_;
  std::uint16_t channels_ = 0;
  std::function<void(std::span<const unsigned char>)> on_bytes_;
  bool wrote_samples_ = false;
  std::vector<std::int16_t> pcm_;   // reused conversion buffer
  std::vector<unsigned char> mp3_;  // reused output buffer
};

// A file of MP3 frames encoded elsewhere: whole frames of a stream made with standalone frames
// (see Mp3Options), so the file plays on its own.
class Mp3FrameFile {
 public:
  // Creates the file (truncated when present).
  static std::expected<Mp3FrameFile, EncoderError> create(const std::filesystem::path& path);

  Mp3FrameFile(Mp3FrameFile&&) noexcept;
  Mp3FrameFile& operator=(Mp3FrameFile&&) noexcept;
  ~Mp3FrameFile();

  std::expected<void, EncoderError> write(std::span<const unsigned char> frames);
  // Writes out what is buffered, closes the file and returns its path; spent afterwards.
  std::expected<std::filesystem::path, EncoderError> finalize() &&;

 private:
  using FileWriter = Mp3Encoder::FileWriter;
  Mp3FrameFile(std::filesystem::path path, std::unique_ptr<FileWriter> writer);

  std::filesystem::path path_;
  std::unique_ptr<FileWriter> writer_;
};

// The most silence finalize feeds to push the last real samples out: far above what any real
// rate needs (about 0.1 s at 192 kHz), far below what an absurd rate would ask for.
inline constexpr std::size_t kMaxPaddingFrames = 1 << 20;

// Input frames of silence that push `waiting` output samples out of LAME, at most
// kMaxPaddingFrames.
std::size_t padding_frames(long waiting, long in_rate, long out_rate);

}  // namespace parlix::encoder

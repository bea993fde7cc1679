/*
 * Turns batches of float or 16-bit samples into MP3 bytes through LAME and stores them through a
 * small buffered writer over a file descriptor. Float batches are converted and then take the same
 * path as 16-bit ones: encode, hand the bytes to the optional callback, write them to the file.
 * Finishing feeds silence behind the real audio, drains LAME, then closes the file, in that order.
 * Frames encoded elsewhere use the same writer with no LAME involved. Failures travel back as
 * values, passed up by TRY.
 */
#include "media/encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <lame/lame.h>

#include "base/io_error.h"
#include "base/try.h"

namespace parlix::encoder {

namespace {

constexpr int kBitRate = 128;
constexpr int kQuality = 4;
// Runs of this size or more bypass the writer's buffer.
constexpr std::size_t kWriterCapacity = 8192;
constexpr std::size_t kFlushBufferBytes = 32768;
// In stereo one slice is 65536 x 2 floats, 512 KiB of silence.
constexpr std::size_t kPaddingSliceFrames = 65536;

// Keeps an unlisted code visible in the message: -7 gives "Other(-7)".
std::string other_name(int code) { return fmt::format("Other({})", code); }

EncoderError io_error(int err) { return {EncoderErrorKind::io, IoError::from_errno(err).message()}; }

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point at a new kind
// without a code. The last return serves values outside the enumerators.
const char* code(EncoderErrorKind kind) {
  switch (kind) {
    case EncoderErrorKind::create: return "create";
    case EncoderErrorKind::setup: return "setup";
    case EncoderErrorKind::io: return "io";
    case EncoderErrorKind::encode: return "encode";
    case EncoderErrorKind::flush: return "flush";
  }
  return "other";
}

// The same number means different things in the two tables: -1 is "Generic" here and
// "BufferTooSmall" while encoding, so the caller must pick the table by the phase that failed.
std::string setup_error_name(int code) {
  switch (code) {
    case -1: return "Generic";
    case -10: return "NoMem";
    case -11: return "BadBRate";
    case -12: return "BadSampleFreq";
    case -13: return "InternalError";
    default: return other_name(code);
  }
}

std::string encode_error_name(int code) {
  switch (code) {
    case -1: return "BufferTooSmall";
    case -2: return "NoMem";
    case -3: return "InvalidState";
    case -4: return "PsychoAcoustic";
    default: return other_name(code);
  }
}

std::int16_t to_pcm16(float sample) {
  // Written branch-free so the loop below vectorises; NaN fails the comparison and becomes 0.
  const float s = sample == sample ? sample : 0.0f;
  // Clamping precedes the cast because converting an out-of-range float to an integer is
  // undefined. Infinity ends at 1.0 and so at 32767; 0.5 scales to 16383.5 and gives 16383.
  const float clamped = std::min(1.0f, std::max(-1.0f, s));
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

// The shorter span sets the count; entries of out beyond it keep their values.
void to_pcm16(std::span<const float> in, std::span<std::int16_t> out) {
  const std::size_t n = std::min(in.size(), out.size());
  const float* src = in.data();
  std::int16_t* dst = out.data();
  for (std::size_t i = 0; i < n; ++i) dst[i] = to_pcm16(src[i]);
}

// Sole owner of the LAME handle. Copying is deleted because two owners would close the same handle
// twice.
struct Mp3Encoder::Lame {
  lame_global_flags* flags = nullptr;
  explicit Lame(lame_global_flags* f) : flags(f) {}
  Lame(const Lame&) = delete;
  Lame& operator=(const Lame&) = delete;
  ~Lame() { lame_close(flags); }
};

// Buffered writer over a file descriptor: keeps writes large and tolerates a partial state.
class Mp3Encoder::FileWriter {
 public:
  static std::expected<std::unique_ptr<FileWriter>, EncoderError> create(const std::filesystem::path& path) {
    // O_TRUNC empties an existing file at this point, before a single byte is encoded. O_CLOEXEC
    // keeps the descriptor out of programs the process starts.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(io_error(errno));
    return std::unique_ptr<FileWriter>(new FileWriter(fd));
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // A destructor cannot report an error, so callers that need the outcome call close() first; this
  // second call then finds fd_ at -1 and does nothing.
  ~FileWriter() { (void)close(); }

  std::expected<void, EncoderError> write(std::span<const unsigned char> bytes) {
    // With 8000 bytes held, 500 more would pass 8192, so the 8000 are written first and the 500
    // are then buffered. A total of exactly 8192 stays in memory.
    if (buffer_.size() + bytes.size() > kWriterCapacity) {
      TRY(flush());
    }
    // The buffer is empty here: had it held anything, a run this large would have caused the flush
    // above. Writing directly therefore keeps the byte order.
    if (bytes.size() >= kWriterCapacity) return write_fully(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  std::expected<void, EncoderError> flush() {
    if (buffer_.empty()) return {};
    auto r = write_fully(buffer_);
    // Cleared after a failure too, so a later flush or close does not send a partly written run
    // again from its start.
    buffer_.clear();
    return r;
  }

  std::expected<void, EncoderError> close() {
    if (fd_ < 0) return {};
    auto flushed = flush();
    const int rc = ::close(fd_);
    // Saved at once, before other calls can change errno.
    const int err = errno;
    // Reset even when close reports an error, since a second close could hit a descriptor number
    // that has been reused meanwhile.
    fd_ = -1;
    // A flush error wins over a close error because it happened first. EINTR from close counts as
    // closed.
    if (!flushed) return flushed;
    if (rc != 0 && err != EINTR) return std::unexpected(io_error(err));
    return {};
  }

 private:
  explicit FileWriter(int fd) : fd_(fd) { buffer_.reserve(kWriterCapacity); }

  // write() may take fewer bytes than offered, so the span advances by what was taken and the rest
  // is offered again. A call interrupted by a signal is repeated unchanged.
  std::expected<void, EncoderError> write_fully(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error(errno));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_ = -1;
  std::vector<unsigned char> buffer_;
};

std::expected<Mp3Encoder, EncoderError> Mp3Encoder::create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                                           std::uint16_t channels, Mp3Options options) {
  lame_global_flags* flags = lame_init();
  if (flags == nullptr) return std::unexpected(EncoderError{EncoderErrorKind::create, "Failed to create MP3 encoder"});
  // From here on the early returns release the handle through this owner.
  auto lame = std::make_unique<Lame>(flags);

  // LAME takes the rate as an int; capping keeps a huge unsigned value from turning negative.
  const int rate = static_cast<int>(std::min<std::uint32_t>(sample_rate, INT_MAX));
  // The calls run in the order listed while the array is built, and the loop afterwards reports
  // the first one that failed, as in "set_brate: BadBRate".
  const std::pair<const char*, int> steps[] = {
      {"set_sample_rate", lame_set_in_samplerate(flags, rate)},
      {"set_num_channels", lame_set_num_channels(flags, channels < 2 ? 1 : 2)},
      {"set_brate", lame_set_brate(flags, kBitRate)},
      {"set_quality", lame_set_quality(flags, kQuality)},
      {"set_disable_reservoir", lame_set_disable_reservoir(flags, options.standalone_frames ? 1 : 0)},
  };
  for (const auto& [step, rc] : steps) {
    if (rc < 0)
      return std::unexpected(EncoderError{EncoderErrorKind::setup, fmt::format("{}: {}", step, setup_error_name(rc))});
  }
  // Has to follow the setters and precede encoding: it validates the settings together and fixes
  // the output rate that later size calculations read.
  if (const int rc = lame_init_params(flags); rc < 0) {
    return std::unexpected(
        EncoderError{EncoderErrorKind::setup, fmt::format("build encoder: {}", setup_error_name(rc))});
  }

  // Opened last, so a refused setting leaves an existing file at this path untouched.
  auto writer = TRY(FileWriter::create(path));
  Mp3Encoder encoder(path, std::move(writer), std::move(lame), channels);
  encoder.on_bytes_ = std::move(options.on_bytes);
  return encoder;
}

Mp3Encoder::Mp3Encoder(std::filesystem::path path, std::unique_ptr<FileWriter> writer, std::unique_ptr<Lame> lame,
                       std::uint16_t channels)
    : path_(std::move(path)), writer_(std::move(writer)), lame_(std::move(lame)), channels_(channels) {}

// Defaulted here rather than in the header because unique_ptr needs the complete Lame and
// FileWriter types to delete them.
Mp3Encoder::Mp3Encoder(Mp3Encoder&&) noexcept = default;
Mp3Encoder& Mp3Encoder::operator=(Mp3Encoder&&) noexcept = default;

Mp3Encoder::~Mp3Encoder() {
  // The writer goes first so its buffered bytes reach the file; LAME's pending frames are lost.
  writer_.reset();
  lame_.reset();
}

std::expected<void, EncoderError> Mp3Encoder::write_samples(std::span<const float> samples) {
  if (samples.empty()) return {};
  // Resizing keeps the capacity, so batches of a steady size stop allocating after the first.
  pcm_.resize(samples.size());
  to_pcm16(samples, pcm_);
  return write_pcm16(pcm_);
}

std::expected<void, EncoderError> Mp3Encoder::write_pcm16(std::span<const std::int16_t> samples) {
  if (samples.empty()) return {};
  // Set before encoding, so finalize pads even if this batch fails.
  wrote_samples_ = true;
  const std::size_t n = samples.size();
  // LAME's bound (1.25 x samples + 7200) counts samples at the output rate: below 8 kHz the input
  // is resampled up, and the bound grows with it.
  const long in_rate = std::max(1, lame_get_in_samplerate(lame_->flags));
  const long out_rate = std::max(1, lame_get_out_samplerate(lame_->flags));
  // The rate ratio is rounded up: 4000 Hz in and 8000 Hz out gives 2, equal rates give 1. With n =
  // 1000 and ratio 2, out_n is 2000 and the buffer gets 2000 + 500 + 7200 = 9700 bytes.
  const std::size_t out_n = n * static_cast<std::size_t>((out_rate + in_rate - 1) / in_rate);
  mp3_.resize(out_n + (out_n + 3) / 4 + 7200);

  const int out_size = static_cast<int>(std::min<std::size_t>(mp3_.size(), INT_MAX));
  int produced = 0;
  // LAME counts samples per channel: mono passes n and needs no right channel, stereo passes n / 2
  // pairs.
  if (channels_ < 2) {
    produced = lame_encode_buffer(lame_->flags, samples.data(), nullptr, static_cast<int>(n), mp3_.data(), out_size);
  } else {
    // LAME takes a mutable pointer but only reads the interleaved samples.
    produced = lame_encode_buffer_interleaved(lame_->flags, const_cast<short*>(samples.data()), static_cast<int>(n / 2),
                                              mp3_.data(), out_size);
  }
  // Zero is a normal result: LAME keeps samples until it can complete a frame, and write_out
  // ignores the empty run.
  if (produced < 0)
    return std::unexpected(EncoderError{EncoderErrorKind::encode, "encode: " + encode_error_name(produced)});
  return write_out(std::span(mp3_.data(), static_cast<std::size_t>(produced)));
}

// Shared exit for encoded batches and the final flush. The span points into a buffer that is
// reused or freed afterwards, so a callback that keeps the bytes must copy them.
std::expected<void, EncoderError> Mp3Encoder::write_out(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return {};
  // Handed on first: what the file could not take still reaches the other copies.
  if (on_bytes_) on_bytes_(bytes);
  return writer_->write(bytes);
}

std::expected<void, EncoderError> Mp3Encoder::push_out_buffered_samples() {
  // The no-gap flush only drains finished frames: samples still waiting inside LAME (its
  // look-ahead and the last partial frame, up to about 60 ms) would be lost. Silence behind
  // them pushes every real sample into a frame first.
  lame_global_flags* flags = lame_->flags;
  // Read once before padding starts, since feeding silence changes LAME's count. The extra frame
  // size covers the last partial frame.
  const long waiting = lame_get_mf_samples_to_encode(flags) + lame_get_framesize(flags);
  const long out_rate = std::max(1, lame_get_out_samplerate(flags));
  const long in_rate = std::max(1, lame_get_in_samplerate(flags));
  const std::size_t frames = padding_frames(waiting, in_rate, out_rate);
  // Fed in slices, so the padding never needs more than one slice of memory.
  const std::size_t per_frame = channels_ < 2 ? 1 : 2;
  const std::vector<float> silence(std::min(frames, kPaddingSliceFrames) * per_frame, 0.0f);
  // 150000 frames would go in as 65536, 65536 and 18928. The slices take the normal write path, so
  // the frames they complete reach both the callback and the file.
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(frames - done, kPaddingSliceFrames);
    TRY(write_samples(std::span(silence.data(), n * per_frame)));
    done += n;
  }
  return {};
}

// Converts output samples to input frames, rounding up so the silence does not fall short: 2305
// waiting at 4000 Hz in and 8000 Hz out is 1152.5, hence 1153. Rates below 1 are raised to 1,
// which rules out a division by zero.
std::size_t padding_frames(long waiting, long in_rate, long out_rate) {
  if (waiting <= 0) return 0;
  in_rate = std::max(1L, in_rate);
  out_rate = std::max(1L, out_rate);
  // waiting output samples at in_rate/out_rate input frames each; at an absurd input rate the
  // product means gigabytes of silence for a few real samples, so it is capped.
  // Both rates fit in 31 bits and LAME holds a few thousand samples: no overflow.
  const std::uint64_t frames = (static_cast<std::uint64_t>(waiting) * static_cast<std::uint64_t>(in_rate) +
                                static_cast<std::uint64_t>(out_rate) - 1) /
                               static_cast<std::uint64_t>(out_rate);
  return static_cast<std::size_t>(std::min<std::uint64_t>(frames, kMaxPaddingFrames));
}

std::expected<std::filesystem::path, EncoderError> Mp3Encoder::finalize() && {
  // Whatever happens below, the encoder is spent: both owners go when this object is destroyed.
  Mp3Encoder self = std::move(*this);
  // Without samples there is nothing real to push out, so no silence is encoded.
  if (self.wrote_samples_) {
    TRY(self.push_out_buffered_samples());
  }
  std::vector<unsigned char> tail(kFlushBufferBytes);
  const int produced = lame_encode_flush_nogap(self.lame_->flags, tail.data(), static_cast<int>(tail.size()));
  if (produced < 0)
    return std::unexpected(EncoderError{EncoderErrorKind::flush, "flush: " + encode_error_name(produced)});
  TRY(self.write_out(std::span(tail.data(), static_cast<std::size_t>(produced))));
  // Closed explicitly so a failed last write reaches the caller; the destructor would drop that
  // error.
  TRY(self.writer_->close());
  return self.path_;
}

std::expected<Mp3FrameFile, EncoderError> Mp3FrameFile::create(const std::filesystem::path& path) {
  auto writer = TRY(FileWriter::create(path));
  return Mp3FrameFile(path, std::move(writer));
}

Mp3FrameFile::Mp3FrameFile(std::filesystem::path path, std::unique_ptr<FileWriter> writer)
    : path_(std::move(path)), writer_(std::move(writer)) {}
Mp3FrameFile::Mp3FrameFile(Mp3FrameFile&&) noexcept = default;
Mp3FrameFile& Mp3FrameFile::operator=(Mp3FrameFile&&) noexcept = default;
// Without finalize, the writer's own destructor still writes out the buffered bytes, but any error
// is lost.
Mp3FrameFile::~Mp3FrameFile() = default;

std::expected<void, EncoderError> Mp3FrameFile::write(std::span<const unsigned char> frames) {
  if (frames.empty()) return {};
  return writer_->write(frames);
}

std::expected<std::filesystem::path, EncoderError> Mp3FrameFile::finalize() && {
  // Moving into a local means the file is closed on return, whether or not close() succeeds, and
  // the caller's object no longer holds a writer.
  Mp3FrameFile self = std::move(*this);
  TRY(self.writer_->close());
  return self.path_;
}

}  // namespace parlix::encoder

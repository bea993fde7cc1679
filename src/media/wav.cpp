/*
 * Reads 16-bit PCM and 32-bit float WAV files in pieces and writes 16-bit PCM ones. Opening walks
 * the chunks up to the audio data and leaves the file positioned on the first sample, which the
 * read methods continue from. They share one position and one count of frames left, so raw, float
 * and 16-bit reads each consume what the next would have returned. Writing builds the header in
 * memory, then stores it and the samples in one go.
 */
#include "media/wav.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace parlix::wav {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not
// overflow a signed int. Assembling by hand also makes the result independent of the host's byte
// order.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

std::size_t sample_bytes(Encoding e) { return e == Encoding::pcm16 ? 2 : 4; }

// A chunk's bytes and its pad byte, counted in 64 bits: for a chunk of 2^32 - 1 bytes the pad
// byte would wrap the skip to nothing, and the chunk's contents would be read as chunks.
bool skip_chunk(std::FILE* f, std::uint32_t size) {
  // A chunk of 5 bytes is skipped as 6. Seeking past the end of a file can succeed, so a truncated
  // chunk shows up at the next header read in open.
  return std::fseek(f, static_cast<long>(std::uint64_t{size} + (size & 1)), SEEK_CUR) == 0;
}

}  // namespace

std::expected<Reader, std::string> Reader::open(const std::filesystem::path& path) {
  Reader r;
  r.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!r.file_) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::FILE* f = r.file_.get();

  unsigned char riff[12];
  if (std::fread(riff, 1, 12, f) != 12 || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::unexpected(std::string("not a WAV file"));
  }
  bool have_format = false;
  // Runs until the data chunk is found or an error ends it; unknown chunks before or between are
  // skipped.
  for (;;) {
    unsigned char header[8];
    if (std::fread(header, 1, 8, f) != 8) return std::unexpected(std::string("WAV file without data"));
    const std::uint32_t size = le32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      // The bit depth ends at byte 16, so a shorter chunk cannot be parsed; the upper limit bounds
      // the allocation below.
      if (size < 16 || size > 1024) return std::unexpected(std::string("bad WAV format chunk"));
      // The pad byte of an odd-sized chunk is read along with it, so the next header is read from
      // the right place.
      std::vector<unsigned char> fmt_chunk(size + (size & 1));
      if (std::fread(fmt_chunk.data(), 1, fmt_chunk.size(), f) != fmt_chunk.size()) {
        return std::unexpected(std::string("bad WAV format chunk"));
      }
      std::uint16_t tag = le16(fmt_chunk.data());
      // The extensible form keeps the real encoding in the first two bytes of its sub-format, at
      // offset 24. A chunk too short for that keeps the extensible tag and is refused below as
      // unsupported.
      if (tag == kFormatExtensible && size >= 26) tag = le16(fmt_chunk.data() + 24);
      const std::uint16_t bits = le16(fmt_chunk.data() + 14);
      r.format_.channels = le16(fmt_chunk.data() + 2);
      r.format_.sample_rate = le32(fmt_chunk.data() + 4);
      if (tag == kFormatPcm && bits == 16) {
        r.format_.encoding = Encoding::pcm16;
      } else if (tag == kFormatFloat && bits == 32) {
        r.format_.encoding = Encoding::float32;
      } else {
        return std::unexpected(std::string("unsupported WAV encoding"));
      }
      // Zero channels would make the frame size zero, and the frame count divides by it.
      if (r.format_.channels == 0) return std::unexpected(std::string("WAV file without channels"));
      have_format = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!have_format) return std::unexpected(std::string("WAV data before its format"));
      const std::size_t frame = sample_bytes(r.format_.encoding) * r.format_.channels;
      // An incomplete last frame is not counted: 10 data bytes of 16-bit stereo make 2 frames of 4
      // bytes. The count comes from the chunk header, so the file may hold fewer.
      r.total_frames_ = size / frame;
      r.frames_left_ = r.total_frames_;
      return r;
    } else if (!skip_chunk(f, size)) {
      return std::unexpected(std::string("WAV file without data"));
    }
  }
}

std::vector<unsigned char> Reader::read_raw(std::size_t max_frames) {
  const std::size_t frame = sample_bytes(format_.encoding) * format_.channels;
  const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(max_frames, frames_left_));
  std::vector<unsigned char> raw(frames * frame);
  if (raw.empty()) return raw;  // an empty vector's data() may be null, which fread must not get
  const std::size_t got = std::fread(raw.data(), 1, raw.size(), file_.get());
  // Drops the bytes of a frame cut off by a short read: 10 bytes with 4-byte frames become 8.
  raw.resize(got - got % frame);
  // A short read sets the count to zero, so later calls return empty instead of trying again.
  frames_left_ = raw.size() == frames * frame ? frames_left_ - frames : 0;
  return raw;
}

// Returns interleaved values. Float files are copied bit for bit, without clamping, while 16-bit
// ones are scaled.
std::vector<float> Reader::read_floats(std::size_t max_frames) {
  const auto raw = read_raw(max_frames);
  std::vector<float> out(raw.size() / sample_bytes(format_.encoding));
  if (out.empty()) return out;  // memcpy must not get an empty vector's null data()
  if (format_.encoding == Encoding::float32) {
    std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      out[i] = static_cast<float>(static_cast<std::int16_t>(le16(raw.data() + 2 * i))) / 32768.0f;
    }
  }
  return out;
}

// Samples of a 16-bit file pass through unchanged. Float ones are clamped, then scaled by 32767
// and truncated, so 1.5 gives 32767 and -1.0 gives -32767.
std::vector<std::int16_t> Reader::read_pcm16(std::size_t max_frames) {
  if (format_.encoding == Encoding::float32) {
    const auto floats = read_floats(max_frames);
    std::vector<std::int16_t> out(floats.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const float s = std::clamp(floats[i], -1.0f, 1.0f);
      out[i] = static_cast<std::int16_t>(s * 32767.0f);
    }
    return out;
  }
  const auto raw = read_raw(max_frames);
  std::vector<std::int16_t> out(raw.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());  // little-endian host
  return out;
}

std::expected<void, std::string> write_pcm16(const std::filesystem::path& path, std::uint32_t sample_rate,
                                             std::uint16_t channels, std::span<const std::int16_t> samples) {
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<unsigned char> head;
  head.insert(head.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte start: the header is 44 bytes, so 36 remain besides
  // the data. For 1000 samples that is 2036 in a file of 2044 bytes.
  put32(head, 36 + data_bytes);
  head.insert(head.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(head, 16);
  put16(head, kFormatPcm);
  put16(head, channels);
  put32(head, sample_rate);
  // Bytes per second, then bytes per frame: 48000 Hz stereo gives 192000 and 4.
  put32(head, sample_rate * channels * 2);
  put16(head, static_cast<std::uint16_t>(channels * 2));
  put16(head, 16);
  head.insert(head.end(), {'d', 'a', 't', 'a'});
  put32(head, data_bytes);

  // The deleter closes the file on every return path. The fflush in the check below brings out
  // buffered write errors while they can still be reported.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  // An empty span may carry a null pointer, which fwrite must never be given.
  if (std::fwrite(head.data(), 1, head.size(), f.get()) != head.size() ||
      (!samples.empty() && std::fwrite(samples.data(), 2, samples.size(), f.get()) != samples.size()) ||
      std::fflush(f.get()) != 0) {
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace parlix::wav

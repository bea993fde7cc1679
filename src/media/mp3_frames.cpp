/*
 * Decodes the four-byte header of a Layer III frame and derives the frame's size and duration from
 * it. Cutting a stream builds on that: the walk hops from header to header until a frame is
 * incomplete or no valid header is found. Nothing is kept between calls.
 */
#include "media/mp3_frames.h"

#include <array>
#include <optional>

namespace parlix::mp3_frames {

namespace {

// kbit/s by the header's index; 0 stands for "free" and the last index is reserved.
constexpr std::array<int, 15> kMpeg1Rates = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr std::array<int, 15> kMpeg2Rates = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr std::array<int, 3> kMpeg1SampleRates = {44100, 48000, 32000};

struct Header {
  bool mpeg1 = false;
  int kbits = 0;
  int sample_rate = 0;
  int padding = 0;
};

std::optional<Header> read_header(std::span<const unsigned char> bytes) {
  // The sync mark is eleven set bits: the first byte and the top three bits of the second.
  if (bytes.size() < 4 || bytes[0] != 0xFF || (bytes[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (bytes[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5, 1: reserved
  const int layer = (bytes[1] >> 1) & 3;    // 1: Layer III
  const int rate_index = bytes[2] >> 4;
  const int sample_rate_index = (bytes[2] >> 2) & 3;
  // These checks also protect the code below: rate index 15 and sample rate index 3 lie past the
  // tables' ends.
  if (version == 1 || layer != 1 || rate_index == 0 || rate_index == 15 || sample_rate_index == 3) return std::nullopt;
  Header header;
  header.mpeg1 = version == 3;
  header.kbits = (header.mpeg1 ? kMpeg1Rates : kMpeg2Rates)[static_cast<std::size_t>(rate_index)];
  // MPEG-2 halves MPEG-1's sample rates, MPEG-2.5 quarters them.
  const int divisor = header.mpeg1 ? 1 : version == 2 ? 2 : 4;
  header.sample_rate = kMpeg1SampleRates[static_cast<std::size_t>(sample_rate_index)] / divisor;
  header.padding = (bytes[2] >> 1) & 1;
  return header;
}

}  // namespace

std::size_t frame_length(std::span<const unsigned char> bytes) {
  const auto header = read_header(bytes);
  if (!header) return 0;
  // 1152 samples to a frame in MPEG-1, 576 in the others: bytes = samples / 8 * bit rate / rate.
  const int per_kbit = header->mpeg1 ? 144000 : 72000;
  // Multiplying first keeps precision: 144000 * 128 / 44100 gives 417, or 418 with padding.
  return static_cast<std::size_t>(per_kbit) * static_cast<std::size_t>(header->kbits) /
             static_cast<std::size_t>(header->sample_rate) +
         static_cast<std::size_t>(header->padding);
}

double frame_seconds(std::span<const unsigned char> bytes) {
  const auto header = read_header(bytes);
  if (!header) return 0;
  return (header->mpeg1 ? 1152.0 : 576.0) / header->sample_rate;
}

std::size_t whole_frames_length(std::span<const unsigned char> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = frame_length(bytes.subspan(at));
    // Up to three trailing bytes starting with 0xFF may be an unfinished header, so the cut falls
    // before them.
    if (length == 0) return bytes.size() - at < 4 && bytes[at] == 0xFF ? at : bytes.size();
    // Two 417-byte frames plus 100 bytes of a third return 834.
    if (at + length > bytes.size()) return at;
    at += length;
  }
  return at;
}

}  // namespace parlix::mp3_frames

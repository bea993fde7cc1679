/*
 * Checks MP3 header parsing and the cutting of a byte run into whole frames. The first test hands
 * bare headers to frame_length and frame_seconds, so both must answer from four bytes without the
 * frame's body. The second joins full-length frames with the helpers and asks whole_frames_length
 * how many leading bytes make up complete frames. An unusable header gives zero in the first test,
 * while bytes that start with no header are counted in full in the second.
 */
#include "media/mp3_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace parlix::mp3_frames {
namespace {

using Bytes = std::vector<unsigned char>;

// A frame of `length` bytes behind a header (the rest zeros).
Bytes frame(std::initializer_list<unsigned char> header, std::size_t length) {
  Bytes out(header);
  // resize would also cut a header longer than `length`; the callers pass the length that the
  // header itself encodes, so frames laid end to end meet exactly.
  out.resize(length, 0);
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Mp3Frames, LengthAndDurationFromTheHeader) {
  struct Case {
    const char* name;
    Bytes header;
    std::size_t length;
    double seconds;
  };
  // MPEG-1 rows follow 144 * bit rate / sample rate, rounded down: 144 * 128000 / 44100 is 417.96,
  // so 417, and the padding bit makes it 418. MPEG-2 and 2.5 frames hold 576 samples instead of
  // 1152, so the factor halves: 72 * 128000 / 16000 = 576.
  const Case cases[] = {
      {"MPEG-1, 128 kbit/s, 48 kHz", {0xFF, 0xFB, 0x94, 0x64}, 384, 1152.0 / 48000},
      {"MPEG-1, 128 kbit/s, 44.1 kHz", {0xFF, 0xFB, 0x90, 0x64}, 417, 1152.0 / 44100},
      {"MPEG-1, 128 kbit/s, 44.1 kHz, padded", {0xFF, 0xFB, 0x92, 0x64}, 418, 1152.0 / 44100},
      {"MPEG-1, 320 kbit/s, 32 kHz", {0xFF, 0xFB, 0xE8, 0x64}, 1440, 1152.0 / 32000},
      {"MPEG-1 without CRC bit set", {0xFF, 0xFA, 0x94, 0x64}, 384, 1152.0 / 48000},
      {"MPEG-2, 128 kbit/s, 16 kHz", {0xFF, 0xF3, 0xC8, 0xC4}, 576, 576.0 / 16000},
      {"MPEG-2, 64 kbit/s, 24 kHz", {0xFF, 0xF3, 0x84, 0xC4}, 192, 576.0 / 24000},
      {"MPEG-2.5, 8 kbit/s, 8 kHz", {0xFF, 0xE3, 0x18, 0xC4}, 72, 576.0 / 8000},
      {"no sync", {0xFE, 0xFB, 0x94, 0x64}, 0, 0},
      {"half a sync", {0xFF, 0x1B, 0x94, 0x64}, 0, 0},
      {"reserved version", {0xFF, 0xEB, 0x94, 0x64}, 0, 0},
      {"Layer II", {0xFF, 0xFD, 0x94, 0x64}, 0, 0},
      {"free bit rate", {0xFF, 0xFB, 0x04, 0x64}, 0, 0},
      {"bad bit rate", {0xFF, 0xFB, 0xF4, 0x64}, 0, 0},
      {"reserved sample rate", {0xFF, 0xFB, 0x9C, 0x64}, 0, 0},
      {"too short", {0xFF, 0xFB, 0x94}, 0, 0},
      {"nothing", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_length(c.header), c.length);
    EXPECT_DOUBLE_EQ(frame_seconds(c.header), c.seconds);
  }
}

TEST(Mp3Frames, WholeFramesStopBeforeAnUnfinishedOne) {
  const Bytes a = frame({0xFF, 0xFB, 0x94, 0x64}, 384);
  const Bytes padded = frame({0xFF, 0xFB, 0x92, 0x64}, 418);
  // 200 bytes still hold a complete header, so the cut must be noticed from the promised 384 bytes
  // and not from a missing header.
  const Bytes half(a.begin(), a.begin() + 200);
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t whole;
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"one frame", a, 384},
      {"frames of two lengths", joined({a, padded, a}), 384 + 418 + 384},
      {"a frame and half of the next", joined({a, a, half}), 768},
      {"half a frame", half, 0},
      {"the next header cut short", joined({a, Bytes{0xFF, 0xFB}}), 384},
      {"only a sync byte", Bytes{0xFF}, 0},
      // Where no header stands the bytes cannot be cut: they go on whole.
      {"no header at the start", joined({Bytes{0x00, 0x01}, a}), 386},
      {"something else after a frame", joined({a, Bytes{'I', 'D', '3', 0x04, 0x00}}), 389},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole_frames_length(c.bytes), c.whole);
  }
}

}  // namespace
}  // namespace parlix::mp3_frames

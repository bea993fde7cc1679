#include "media/wav.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace parlix::wav {
namespace {

class WavTest : public parlix::testing::TempHome {};

TEST_F(WavTest, EmptyAndShortSampleSpansRoundTrip) {
  const std::vector<std::int16_t> some = {1, -2, 32767, -32768};
  // A default span holds a null pointer; the writer must not hand it to the C library.
  for (const std::span<const std::int16_t> samples : {std::span<const std::int16_t>(), std::span(some)}) {
    SCOPED_TRACE(samples.size());
    const auto path = root() / "x.wav";
    ASSERT_TRUE(write_pcm16(path, 16000, 2, samples));
    EXPECT_EQ(std::filesystem::file_size(path), 44 + samples.size() * 2);
    auto reader = Reader::open(path);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->total_frames(), samples.size() / 2);
    EXPECT_EQ(reader->read_pcm16(16), std::vector<std::int16_t>(samples.begin(), samples.end()));
  }
}

TEST_F(WavTest, FloatFileWithoutSamplesReadsEmpty) {
  // RIFF, WAVE, a 16-byte format chunk (tag 3, 1 channel, 16 kHz, 32 bits) and an empty data chunk.
  const std::string bytes("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x03\0\x01\0\x80\x3e\0\0\0\xfa\0\0\x04\0\x20\0data\0\0\0\0",
                          44);
  auto reader = Reader::open(write_file("f.wav", bytes));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->total_frames(), 0u);
  EXPECT_TRUE(reader->read_floats(16).empty());
  EXPECT_TRUE(reader->read_pcm16(16).empty());
}

// A chunk the reader does not know is skipped by its size and its pad byte; one that claims more
// bytes than the file holds hides whatever follows it, even a data chunk's header.
TEST_F(WavTest, UnknownChunksAreSkippedByTheirSize) {
  using namespace std::string_literals;
  const std::string format = "fmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0"s;
  const std::string data = "data\x04\0\0\0\x01\0\x02\0"s;
  struct Case {
    const char* name;
    std::string chunk;
    std::size_t frames;  // 0: refused as a file without data
  } cases[] = {
      {"even", "LIST\x02\0\0\0ab"s, 2},
      {"odd, with its pad byte", "LIST\x03\0\0\0abc\0"s, 2},
      {"longer than the file", "junk\xff\xff\xff\xff"s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = "RIFF\0\0\0\0WAVE"s;
    bytes.append(format).append(c.chunk).append(data);
    auto reader = Reader::open(write_file("chunks.wav", bytes));
    if (c.frames == 0) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error(), "WAV file without data");
      continue;
    }
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->total_frames(), c.frames);
    EXPECT_EQ(reader->read_pcm16(16), (std::vector<std::int16_t>{1, 2}));
  }
}

}  // namespace
}  // namespace parlix::wav

#include "media/wav.h"

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace parlix::wav

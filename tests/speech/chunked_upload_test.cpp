#include "speech/chunked_upload.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "media/decode.h"
#include "media/wav.h"
#include "support/read_file.h"
#include "support/temp_home.h"

namespace parlix::chunked_upload {
namespace {
namespace fs = std::filesystem;

std::vector<float> noise(std::size_t n, float level) {
  std::vector<float> v(n);
  std::uint32_t x = 12345;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = level * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

TEST(CutPoint, FallsInTheFirstQuietestWindowAfterTheSearchStart) {
  constexpr std::uint32_t rate = 10;  // window 2, hop 1, search start 9000, threshold 9900
  const auto sz = CutSizes::for_rate(rate);
  ASSERT_EQ(sz.window, 2u);
  ASSERT_EQ(sz.hop, 1u);

  auto buf = noise(sz.threshold, 0.5f);
  for (std::size_t i = 9500; i < 9600; ++i) buf[i] = 0.0f;  // digital silence
  for (std::size_t i = 100; i < 200; ++i) buf[i] = 0.0f;    // before the search start: ignored
  EXPECT_EQ(find_cut_point(buf, sz), 9501u);                // first fully silent window 9500..9501

  // Equal energy everywhere: the first window wins.
  std::vector<float> flat(sz.threshold, 0.25f);
  EXPECT_EQ(find_cut_point(flat, sz), 9001u);

  // No finite energy: the middle of the search range.
  std::vector<float> nan(sz.threshold, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(find_cut_point(nan, sz), 9000u + 900u / 2);

  // 4 Hz: window and hop are one sample.
  const auto tiny = CutSizes::for_rate(4);
  EXPECT_EQ(tiny.window, 1u);
  EXPECT_EQ(tiny.hop, 1u);
  auto four = noise(tiny.threshold, 0.5f);
  four[3700] = 0.0f;
  EXPECT_EQ(find_cut_point(four, tiny), 3700u);
}

TEST(CutPoint, SearchOverPiecesFindsTheCutOfTheWholeBuffer) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::function<void(std::vector<float>&)> shape;
  };
  const auto quiet_late = [](std::vector<float>& v) {
    for (std::size_t i = v.size() - 300; i < v.size() - 200; ++i) v[i] *= 0.01f;
  };
  const auto fading = [](std::vector<float>& v) {  // every window quieter than the ones before
    for (std::size_t i = 0; i < v.size(); ++i) v[i] *= 1.0f - static_cast<float>(i) / static_cast<float>(v.size());
  };
  const auto flat = [](std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.25f); };
  const auto not_finite = [](std::vector<float>& v) {
    std::fill(v.begin(), v.end(), std::numeric_limits<float>::quiet_NaN());
  };
  const auto noisy = [](std::vector<float>&) {};
  const Case cases[] = {
      {"quiet near the end", 10, quiet_late}, {"fading", 10, fading},       {"flat", 10, flat},
      {"no finite energy", 10, not_finite},   {"window of one", 4, fading}, {"window of three", 15, fading},
      {"odd window", 11, quiet_late},         {"noise", 50, noisy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sz = CutSizes::for_rate(c.rate);
    auto buf = noise(sz.threshold + 37, 0.5f);
    c.shape(buf);
    const std::uint64_t expected = find_cut_point(buf, sz);
    for (const std::uint64_t seen : {std::uint64_t{0}, sz.search_start / 3}) {
      SCOPED_TRACE(seen);
      CutSearch search(sz, seen);
      std::uint64_t at = seen;
      std::uint64_t piece = 1;
      while (at < buf.size()) {
        const std::uint64_t n = std::min<std::uint64_t>(piece, buf.size() - at);
        search.add(std::span(buf).subspan(at, n));
        at += n;
        piece = piece * 7 % 1009 + 1;
        // What the split hands on early must stay in the block.
        ASSERT_GE(search.settled(), sz.search_start);
        ASSERT_LE(search.settled(), expected);
      }
      EXPECT_EQ(search.cut(), expected);
    }
  }
}

TEST(CutPoint, BlockPathsAreNumberedWithFourDigits) {
  auto p = block_temp_path("2026-03-14_09-00-00_Upload", 7);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->filename(), "parlix-upload-2026-03-14_09-00-00_Upload-0007.mp3");
  EXPECT_EQ(block_temp_path("s", 12345)->filename(), "parlix-upload-s-12345.mp3");
}

class SplitTest : public testing::TempHome {};

// The encoder pads the end with silence so that no real sample stays inside it, up to a few
// hundred milliseconds at low rates.
void expect_length(const fs::path& p, double seconds) {
  auto d = decode::decoded_duration_seconds(p);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_GE(*d, seconds - 0.05);
  EXPECT_LE(*d, seconds + 0.4);
}

TEST_F(SplitTest, ShortFileIsOneBlock) {
  std::vector<std::int16_t> pcm(8000 * 3, 1000);
  const fs::path wav = root() / "short.wav";
  wav::write_pcm16(wav, 8000, 1, pcm);
  auto blocks = decode_and_split(wav, "short");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].index, 0u);
  EXPECT_EQ((*blocks)[0].start_secs, 0u);
  expect_length((*blocks)[0].path, 3.0);
  fs::remove((*blocks)[0].path);
}

// Noise at 8 kHz with a silent second at each of `silences` (in seconds), stereo with one
// silent channel, so mono is half the other.
fs::path noise_wav(const fs::path& wav, std::size_t seconds, std::initializer_list<std::size_t> silences) {
  constexpr std::uint32_t rate = 8000;
  auto samples = noise(seconds * rate, 0.3f);
  for (const std::size_t at : silences)
    for (std::size_t i = at * rate; i < (at + 1) * rate; ++i) samples[i] = 0.0f;
  std::vector<std::int16_t> stereo;
  stereo.reserve(samples.size() * 2);
  for (float s : samples) {
    stereo.push_back(static_cast<std::int16_t>(s * 32767));
    stereo.push_back(0);
  }
  wav::write_pcm16(wav, rate, 2, stereo);
  return wav;
}

TEST_F(SplitTest, LongFileIsCutAtItsQuietPointAndBlocksAddUp) {
  // 1000 s with a silent second from 950 s on; the cut falls there.
  constexpr std::uint32_t rate = 8000;
  const fs::path wav = noise_wav(root() / "long.wav", 1000, {950});

  auto blocks = decode_and_split(wav, "long");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  ASSERT_EQ(blocks->size(), 2u);
  const auto cut_samples = 950u * rate + rate / 5 / 2;  // centre of the first silent window
  EXPECT_EQ((*blocks)[1].index, 1u);
  EXPECT_EQ((*blocks)[1].start_secs, cut_samples / rate);
  expect_length((*blocks)[0].path, static_cast<double>(cut_samples) / rate);
  expect_length((*blocks)[1].path, 1000.0 - static_cast<double>(cut_samples) / rate);
  for (const auto& b : *blocks) {
    EXPECT_EQ(b.path.filename(), fmt::format("parlix-upload-long-{:04}.mp3", b.index));
    fs::remove(b.path);
  }
}

// The blocks as the whole decoded file gives them: each cut searched in its block's first
// 990 seconds, each block encoded from its floats in one go.
std::vector<std::string> whole_file_blocks(const fs::path& file, const fs::path& dir,
                                           std::vector<std::uint32_t>& starts) {
  auto decoder = decode::MonoDecoder::open(file);
  EXPECT_TRUE(decoder.has_value());
  if (!decoder) return {};
  std::vector<float> all;
  while (true) {
    auto more = decoder->next(all);
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) break;
  }
  const std::uint32_t rate = decoder->sample_rate();
  const auto sz = CutSizes::for_rate(rate);
  std::vector<std::string> blocks;
  std::uint64_t start = 0;
  while (start < all.size()) {
    std::uint64_t len = all.size() - start;
    if (len >= sz.threshold) len = find_cut_point(std::span(all).subspan(start, sz.threshold), sz);
    const fs::path p = dir / fmt::format("whole-{}.mp3", blocks.size());
    EXPECT_TRUE(encode_block_mp3(std::span(all).subspan(start, len), rate, p).has_value());
    blocks.push_back(testing::read_file(p));
    starts.push_back(static_cast<std::uint32_t>(start / rate));
    start += len;
  }
  return blocks;
}

TEST_F(SplitTest, BlocksEncodedSideBySideAreTheOneThreadBlocksByteForByte) {
  // Three blocks: lanes that own one, two or no block each. The split holds a block's samples
  // only from the point its cut can no longer fall ahead of; the blocks must be those of the
  // whole decoded file whatever the lanes.
  const fs::path wav = noise_wav(root() / "three.wav", 2000, {950, 1900});
  std::vector<std::uint32_t> starts;
  const std::vector<std::string> reference = whole_file_blocks(wav, root(), starts);
  ASSERT_EQ(reference.size(), 3u);
  for (const std::size_t lanes : {1u, 2u, 3u}) {
    SCOPED_TRACE(lanes);
    std::mutex m;
    std::vector<std::uint64_t> written;
    SplitOptions options;
    options.lanes = lanes;
    options.on_block_written = [&](const DecodedBlock& b) {
      std::lock_guard l(m);
      EXPECT_EQ(testing::read_file(b.path), reference[b.index])
          << "block " << b.index << " reported before it was complete";
      written.push_back(b.index);
    };
    auto split = decode_and_split_with_length(wav, "side", options);
    ASSERT_TRUE(split.has_value()) << split.error();
    EXPECT_NEAR(split->seconds, 2000.0, 1e-9);
    ASSERT_EQ(split->blocks.size(), reference.size());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::uint64_t>{0, 1, 2}));
    for (const auto& b : split->blocks) {
      EXPECT_EQ(b.start_secs, starts[b.index]);
      EXPECT_EQ(b.path.filename(), fmt::format("parlix-upload-side-{:04}.mp3", b.index));
      EXPECT_TRUE(testing::read_file(b.path) == reference[b.index]) << "block " << b.index;
      fs::remove(b.path);
    }
  }
}

// Mono noise at a low rate with a silent second at each of `quiet` (seconds from the start).
fs::path noisy_wav(const fs::path& path, std::uint32_t rate, std::size_t seconds,
                   std::initializer_list<std::size_t> quiet) {
  auto samples = noise(seconds * rate, 0.3f);
  for (const std::size_t q : quiet)
    for (std::size_t i = q * rate; i < (q + 1) * rate; ++i) samples[i] = 0.0f;
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  for (float s : samples) pcm.push_back(static_cast<std::int16_t>(s * 32767));
  wav::write_pcm16(path, rate, 1, pcm);
  return path;
}

TEST_F(SplitTest, EveryBlockStartsWhereTheCutsBeforeItAddUpTo) {
  // Three blocks: the second cut is searched from the first one on, and the third block starts
  // at the sum of both.
  constexpr std::uint32_t rate = 1000;
  const fs::path wav = noisy_wav(root() / "three.wav", rate, 2000, {950, 1900});
  auto blocks = decode_and_split(wav, "three");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  ASSERT_EQ(blocks->size(), 3u);
  const double half_window = 0.1;
  const std::uint32_t starts[] = {0, 950, 1900};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*blocks)[i].index, i);
    EXPECT_EQ((*blocks)[i].start_secs, starts[i]);
  }
  expect_length((*blocks)[1].path, 950.0);
  expect_length((*blocks)[2].path, 2000.0 - 1900.0 - half_window);
  for (const auto& b : *blocks) fs::remove(b.path);
}

TEST_F(SplitTest, SplitThatFailsAfterWritingBlocksRemovesThem) {
  constexpr std::uint32_t rate = 1000;
  const fs::path wav = noisy_wav(root() / "fails.wav", rate, 1200, {950});
  // A folder where the second block's file goes makes its write fail after the first was written.
  const auto second = block_temp_path("fails", 1);
  ASSERT_TRUE(second.has_value());
  fs::create_directories(*second);
  auto blocks = decode_and_split(wav, "fails");
  fs::remove_all(*second);
  ASSERT_FALSE(blocks.has_value());
  EXPECT_FALSE(fs::exists(*block_temp_path("fails", 0)));
}

TEST_F(SplitTest, FileWithoutSamplesGivesNoBlocksAndFailuresLeaveNoFiles) {
  const fs::path empty = root() / "empty.wav";
  wav::write_pcm16(empty, 8000, 1, {});
  auto none = decode_and_split(empty, "empty");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());

  const fs::path bad = write_file("bad.m4a", "definitely not an audio container");
  auto failed = decode_and_split(bad, "bad");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("probe format: ")) << failed.error();
}

}  // namespace
TEST(SplitLanes, FollowTheCoresThisProcessMayRunOn) {
  // Run on a thread of its own whose affinity is narrowed, as taskset or a container narrows it.
  cpu_set_t machine;
  CPU_ZERO(&machine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof machine, &machine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &machine)) cpus.push_back(c);
  const auto lanes_on = [&](std::size_t count) {
    std::size_t lanes = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) lanes = default_split_lanes();
    }).join();
    return lanes;
  };
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {6, 3}, {12, 3}};
  for (const auto& [cores, lanes] : cases) {
    if (cores > cpus.size()) continue;
    SCOPED_TRACE(cores);
    EXPECT_EQ(lanes_on(cores), lanes);
  }
}

}  // namespace parlix::chunked_upload

/*
 * Encodes generated tones to MP3 files in a temporary directory and checks what comes out, along
 * with the sample conversion, error names and padding arithmetic the encoder relies on. The usual
 * path is tone, Mp3Encoder::create, write_samples or write_pcm16 in batches, then finalize on the
 * moved encoder, which uses it up. The result is judged by probing the file, measuring its
 * loudness or comparing bytes with a second encoding. Order matters because LAME holds back the
 * end of the signal: until finalize has run, the file lacks its tail.
 */
#include "media/encoder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "media/mp3_frames.h"
#include "support/audio_probe.h"
#include "support/temp_home.h"

namespace parlix::encoder {
namespace {

namespace fs = std::filesystem;
using parlix::testing::probe_audio;

// Returns interleaved samples with the same value in each channel and a peak of 0.5, well below
// clipping. The frame count is cut to a whole number, and the size is frames times channels: 2
// seconds of stereo at 48000 Hz give 192000 floats.
std::vector<float> tone(std::uint32_t rate, std::uint16_t channels, double seconds, double freq = 440.0) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float s = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / rate));
    for (std::uint16_t c = 0; c < channels; ++c) out.push_back(s);
  }
  return out;
}

class EncoderTest : public parlix::testing::TempHome {};

// The rule is to clamp to -1..1, multiply by 32767 and drop the fraction: 0.5 gives 16383.5 and so
// 16383, and -0.5 gives -16383, toward zero and not down. The lowest result is therefore -32767,
// never -32768. NaN has no place in the range and becomes 0.
TEST(Pcm16, ConvertsWithClampTruncationAndNaN) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {1.5f, 32767},
      {-1.5f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {1e-6f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
  };
  std::vector<float> in;
  std::vector<std::int16_t> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_pcm16(c.in), c.out);
    in.push_back(c.in);
    expected.push_back(c.out);
  }
  // The batch conversion must agree with the scalar rule, whatever the vector width.
  for (int rep = 0; rep < 5; ++rep) in.insert(in.end(), in.begin(), in.begin() + static_cast<long>(std::size(cases)));
  std::vector<std::int16_t> out(in.size());
  to_pcm16(in, out);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], expected[i % std::size(cases)]) << i;
}

// The same number means different things in the two phases: -1 is Generic during setup but
// BufferTooSmall while encoding, and -11 is BadBRate in setup but has no name in encoding. A code
// without a name keeps its number in the text, so it isn't lost.
TEST(EncoderErrors, NamesLameCodesByPhase) {
  EXPECT_EQ(setup_error_name(-11), "BadBRate");
  EXPECT_EQ(setup_error_name(-12), "BadSampleFreq");
  EXPECT_EQ(setup_error_name(-1), "Generic");
  EXPECT_EQ(setup_error_name(-2), "Other(-2)");
  EXPECT_EQ(encode_error_name(-1), "BufferTooSmall");
  EXPECT_EQ(encode_error_name(-4), "PsychoAcoustic");
  EXPECT_EQ(encode_error_name(-5), "Other(-5)");
  EXPECT_EQ(encode_error_name(-11), "Other(-11)");
}

TEST_F(EncoderTest, RoundTripKeepsRateChannelsBitRateAndDuration) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    int expected_channels;
  };
  // The last two cases are the edges of the channel count: 0 is encoded as mono and 3 as stereo.
  const Case cases[] = {{48000, 2, 2}, {48000, 1, 1}, {44100, 2, 2}, {32000, 1, 1}, {24000, 1, 1},
                        {16000, 1, 1}, {22050, 2, 2}, {48000, 0, 1}, {48000, 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch");
    const fs::path out = root() / fmt::format("tone_{}_{}.mp3", c.rate, c.channels);
    auto enc = Mp3Encoder::create(out, c.rate, c.channels);
    ASSERT_TRUE(enc) << enc.error().message;
    // 100 ms batches, as a recording delivers them; channels 3+ are read as interleaved pairs.
    const std::uint16_t lanes = c.channels < 2 ? 1 : 2;
    const auto samples = tone(c.rate, lanes, 2.0);
    // Dividing before multiplying by the lanes keeps a batch at whole frames: 22050 / 10 * 2 is
    // 4410 floats, or 2205 stereo frames.
    const std::size_t batch = c.rate / 10 * lanes;
    for (std::size_t i = 0; i < samples.size(); i += batch) {
      // A subspan longer than what remains is undefined, so the last batch is cut to the rest.
      const auto n = std::min(batch, samples.size() - i);
      ASSERT_TRUE(enc->write_samples(std::span(samples).subspan(i, n)));
    }
    // finalize is called on an rvalue, so the encoder must not be used after this; the path it
    // returns is the one given to create.
    auto path = std::move(*enc).finalize();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, out);
    const auto probe = probe_audio(out);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->sample_rate, static_cast<int>(c.rate));
    EXPECT_EQ(probe->channels, c.expected_channels);
    EXPECT_EQ(probe->bit_rate, 128000);
    // LAME's encoder delay and frame padding add a little; nothing may be lost.
    EXPECT_GE(probe->duration, 2.0);
    EXPECT_LT(probe->duration, 2.2);
  }
}

TEST_F(EncoderTest, EmptyBatchWritesNothingAndEmptyEncoderFinalizes) {
  const fs::path out = root() / "empty.mp3";
  auto enc = Mp3Encoder::create(out, 48000, 2);
  ASSERT_TRUE(enc);
  // The file exists as soon as create succeeds, before any sample is written.
  EXPECT_TRUE(fs::exists(out));
  EXPECT_TRUE(enc->write_samples({}));
  EXPECT_EQ(fs::file_size(out), 0u);
  auto path = std::move(*enc).finalize();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, out);
}

// The process's peak resident size in MiB.
long peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB. The value is a high-water mark that never falls, so the
  // difference of two readings is growth beyond the earlier peak.
  return usage.ru_maxrss / 1024;
}

TEST_F(EncoderTest, FinalizeAtAnAbsurdRateStaysSmall) {
  // 1,000 samples at the highest rate once made finalize fill about 2 GB with silence.
  const fs::path out = root() / "absurd.mp3";
  auto enc = Mp3Encoder::create(out, INT_MAX, 1);
  ASSERT_TRUE(enc) << enc.error().message;
  ASSERT_TRUE(enc->write_samples(std::vector<float>(1000, 0.25f)));
  // Read after the write, so that only what finalize adds is counted.
  const long before = peak_mib();
  auto done = std::move(*enc).finalize();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_LT(peak_mib() - before, 256);
}

// The held frames are scaled by input rate over output rate and rounded up: 3000 * 44100 / 16000
// is 8268.75, hence 8269. With INT_MAX over 8000 the result would be about 805 million, so the cap
// applies. An output rate of 0 also gives the cap instead of a division by zero.
TEST(EncoderPadding, CoversWhatLameHoldsUpToTheCap) {
  EXPECT_EQ(padding_frames(3000, 48000, 48000), 3000u);
  EXPECT_EQ(padding_frames(3000, 44100, 16000), 8269u);
  EXPECT_EQ(padding_frames(0, 48000, 48000), 0u);
  EXPECT_EQ(padding_frames(3000, INT_MAX, 8000), kMaxPaddingFrames);
  EXPECT_EQ(padding_frames(3000, 48000, 0), kMaxPaddingFrames);
}

TEST_F(EncoderTest, FinalizeFlushesFramesHeldByLame) {
  // Half a second is less than LAME buffers before it emits much; only the flush writes it all.
  const fs::path out = root() / "short.mp3";
  auto enc = Mp3Encoder::create(out, 48000, 1);
  ASSERT_TRUE(enc);
  const auto samples = tone(48000, 1, 0.5);
  ASSERT_TRUE(enc->write_samples(samples));
  ASSERT_TRUE(std::move(*enc).finalize());
  const auto probe = probe_audio(out);
  ASSERT_TRUE(probe);
  // Only a lower bound, since delay and padding may make the file longer than its input.
  EXPECT_GE(probe->duration, 0.5);
}

TEST_F(EncoderTest, FinalizeKeepsTheLastMilliseconds) {
  // A 20 ms tone at the very end is shorter than what LAME holds back; it must still be heard.
  for (std::uint32_t rate : {48000u, 16000u}) {
    SCOPED_TRACE(rate);
    const fs::path out = root() / fmt::format("tail_{}.mp3", rate);
    auto enc = Mp3Encoder::create(out, rate, 1);
    ASSERT_TRUE(enc);
    std::vector<float> samples(rate, 0.0f);
    // 20 ms is 960 samples at 48000 Hz and 320 at 16000 Hz, placed after one second of pure
    // silence. Any loudness found in the file can therefore only come from this beep.
    const auto beep = tone(rate, 1, 0.02, 1000.0);
    samples.insert(samples.end(), beep.begin(), beep.end());
    ASSERT_TRUE(enc->write_samples(samples));
    ASSERT_TRUE(std::move(*enc).finalize());
    const auto loudness = parlix::testing::measure_loudness(out);
    ASSERT_TRUE(loudness);
    // A peak of 0.5 is about -6 dB, so -12 leaves room for coding loss while a missing beep still
    // fails.
    EXPECT_GT(loudness->max_db, -12.0);
  }
}

TEST_F(EncoderTest, DropWithoutFinalizeKeepsWhatWasWrittenAndLosesTheTail) {
  const fs::path dropped = root() / "dropped.mp3";
  const fs::path finished = root() / "finished.mp3";
  const auto samples = tone(48000, 2, 3.0);
  {
    // The block ends the encoder's life without finalize, and does so before the file is measured
    // below.
    auto enc = Mp3Encoder::create(dropped, 48000, 2);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->write_samples(samples));
  }
  {
    auto enc = Mp3Encoder::create(finished, 48000, 2);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->write_samples(samples));
    ASSERT_TRUE(std::move(*enc).finalize());
  }
  const auto size = fs::file_size(dropped);
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, fs::file_size(finished));
  const auto probe = probe_audio(dropped);
  ASSERT_TRUE(probe);
  // Of the 3 seconds written, less than half a second may be missing: frames must reach the file
  // during write_samples, not only at the end.
  EXPECT_GT(probe->duration, 2.5);
}

TEST_F(EncoderTest, OddStereoBatchEncodesWholeFramesOnly) {
  const fs::path odd = root() / "odd.mp3";
  const fs::path even = root() / "even.mp3";
  auto samples = tone(48000, 2, 1.0);
  for (const auto& [path, extra] : {std::pair{odd, 1}, std::pair{even, 0}}) {
    auto enc = Mp3Encoder::create(path, 48000, 2);
    ASSERT_TRUE(enc);
    std::vector<float> batch = samples;
    // A left sample without its right one. Its value is far from the tone's, so it would be likely
    // to change the output if it were encoded.
    if (extra) batch.push_back(0.9f);
    ASSERT_TRUE(enc->write_samples(batch));
    ASSERT_TRUE(std::move(*enc).finalize());
  }
  // Equal bytes show that the lone sample was dropped, not padded to a frame.
  EXPECT_EQ(parlix::testing::TempHome::read_file(odd), parlix::testing::TempHome::read_file(even));
}

TEST_F(EncoderTest, StandaloneFramesCutAnywherePlayOnTheirOwn) {
  // A recording's pieces are runs of its session stream's frames: each run must decode whole,
  // to the length of its frames, and the stream handed out must be the file's bytes.
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frame_samples;  // per channel: 1152 in MPEG-1, 576 below 32 kHz
  };
  for (const auto& c : {Case{48000, 2, 1152}, Case{16000, 1, 576}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch");
    const fs::path out = root() / fmt::format("stream_{}.mp3", c.rate);
    // The callback appends to this vector by reference, so it is declared before the encoder and
    // outlives it.
    std::vector<unsigned char> handed;
    auto enc = Mp3Encoder::create(out, c.rate, c.channels,
                                  {.standalone_frames = true, .on_bytes = [&](std::span<const unsigned char> bytes) {
                                     handed.insert(handed.end(), bytes.begin(), bytes.end());
                                   }});
    ASSERT_TRUE(enc) << enc.error().message;
    const auto samples = tone(c.rate, c.channels, 6.0);
    const std::size_t batch = c.rate / 10 * c.channels;
    for (std::size_t i = 0; i < samples.size(); i += batch)
      ASSERT_TRUE(enc->write_samples(std::span(samples).subspan(i, std::min(batch, samples.size() - i))));
    // The flush hands out the last bytes through the same callback, so the comparison has to wait
    // for it.
    ASSERT_TRUE(std::move(*enc).finalize());
    const auto file = read_file(out);
    // The callback's bytes are kept as first handed out, so a later rewrite of any part of the
    // file, such as its start, would show up here.
    ASSERT_EQ(std::string(handed.begin(), handed.end()), file);

    std::vector<std::size_t> starts;  // each frame's offset
    for (std::size_t at = 0; at < handed.size();) {
      const auto length = mp3_frames::frame_length(std::span(handed).subspan(at));
      // A length of 0 would leave the offset where it is and loop forever; the assertion leaves
      // the test first.
      ASSERT_GT(length, 0u) << "no frame at byte " << at;
      starts.push_back(at);
      at += length;
    }
    // The end of the stream is added as a final offset, so that a cut at the frame count also has
    // a position. It is not a frame, hence the minus one below.
    starts.push_back(handed.size());
    const std::size_t frames = starts.size() - 1;
    // Cuts at odd places: a few frames, a third, most of the rest.
    const std::size_t cuts[] = {0, 5, frames / 3, frames - 7, frames};
    // 1152 / 48000 is 24 ms and 576 / 16000 is 36 ms. The 5 frames of the first piece must thus
    // last 120 ms at 48000 Hz, give or take one frame.
    const double frame_seconds = static_cast<double>(c.frame_samples) / c.rate;
    // Neighbouring cuts bound a piece, so the pieces cover the stream without gap or overlap and
    // the last one is 7 frames long.
    for (std::size_t p = 0; p + 1 < std::size(cuts); ++p) {
      SCOPED_TRACE(::testing::Message() << "frames " << cuts[p] << " to " << cuts[p + 1]);
      const fs::path part = write_file(fmt::format("part_{}_{}.mp3", c.rate, p),
                                       std::string(handed.begin() + static_cast<long>(starts[cuts[p]]),
                                                   handed.begin() + static_cast<long>(starts[cuts[p + 1]])));
      const auto probe = probe_audio(part);
      ASSERT_TRUE(probe);
      EXPECT_EQ(probe->sample_rate, static_cast<int>(c.rate));
      EXPECT_NEAR(probe->duration, static_cast<double>(cuts[p + 1] - cuts[p]) * frame_seconds, frame_seconds);
    }
  }
}

TEST_F(EncoderTest, PcmBatchesGiveTheBytesOfTheFloatsTheyCameFrom) {
  for (const std::uint16_t channels : {1, 2}) {
    SCOPED_TRACE(channels);
    auto samples = tone(44100, channels, 2.0);
    // Out-of-range and NaN samples make the two inputs differ unless write_samples converts by the
    // same rule as to_pcm16.
    samples[100] = 1.5f;  // clamped
    samples[200] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::int16_t> pcm(samples.size());
    to_pcm16(samples, pcm);
    const fs::path floats = root() / "floats.mp3";
    const fs::path ints = root() / "ints.mp3";
    auto a = Mp3Encoder::create(floats, 44100, channels);
    auto b = Mp3Encoder::create(ints, 44100, channels);
    ASSERT_TRUE(a && b);
    // The same batches: one second, then the rest.
    const std::size_t first = std::size_t{44100} * channels;
    ASSERT_TRUE(a->write_samples(std::span(samples).first(first)));
    ASSERT_TRUE(a->write_samples(std::span(samples).subspan(first)));
    ASSERT_TRUE(b->write_pcm16(std::span(pcm).first(first)));
    ASSERT_TRUE(b->write_pcm16(std::span(pcm).subspan(first)));
    ASSERT_TRUE(std::move(*a).finalize());
    ASSERT_TRUE(std::move(*b).finalize());
    // Two empty files would also be equal, so the size is checked first; 2 seconds at 128 kbit/s
    // take about 32000 bytes.
    EXPECT_GT(fs::file_size(floats), 10000u);
    EXPECT_EQ(parlix::testing::TempHome::read_file(floats), parlix::testing::TempHome::read_file(ints));
  }
}

TEST_F(EncoderTest, RefusedSetupAndUnwritablePathFailWithoutFile) {
  const fs::path out = root() / "refused.mp3";
  // A rate of 0 is refused during setup, before the output file is created. The message names the
  // step that failed, followed by the name of its code.
  auto refused = Mp3Encoder::create(out, 0, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EncoderErrorKind::setup);
  EXPECT_EQ(refused.error().message, "set_sample_rate: Generic");
  EXPECT_FALSE(fs::exists(out));

  auto missing_dir = Mp3Encoder::create(root() / "no/such/dir/x.mp3", 48000, 2);
  ASSERT_FALSE(missing_dir);
  // Here the setup is valid and opening the file fails, because create does not make missing
  // directories; the kind tells the two failures apart.
  EXPECT_EQ(missing_dir.error().kind, EncoderErrorKind::io);
  EXPECT_EQ(missing_dir.error().message, "No such file or directory");
}

TEST_F(EncoderTest, CreateTruncatesAnExistingFile) {
  const fs::path out = write_file("old.mp3", std::string(100000, 'x'));
  auto enc = Mp3Encoder::create(out, 48000, 1);
  ASSERT_TRUE(enc);
  // Checked while the encoder is still open and nothing has been written. Without truncation, old
  // bytes would remain behind a shorter recording.
  EXPECT_EQ(fs::file_size(out), 0u);
}

}  // namespace
}  // namespace parlix::encoder

/*
 * Feeds real audio files to MonoDecoder and checks the mono float samples, the sample rate and the
 * error texts that come back. Inputs are made by the ffmpeg command line, by the WAV writer or
 * from raw bytes, so ffmpeg must be installed with the encoders the cases name. A decoder is
 * opened on a path and then drained: next appends to the caller's vector and yields false at the
 * end, which leaves the whole signal in one vector.
 */
#include "media/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "media/wav.h"
#include "support/temp_home.h"

namespace parlix::decode {
namespace {
namespace fs = std::filesystem;

class DecodeTest : public testing::TempHome {
 protected:
  // Two seconds of a 440 Hz tone through ffmpeg with the given output options.
  fs::path make_with_ffmpeg(const std::string& name, const std::string& options, int rate = 44100, int channels = 2) {
    const fs::path out = root() / name;
    // The rate belongs to the generated source while the channel count and options follow the
    // input, so ffmpeg applies them to the output file.
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:sample_rate={}:duration=2' "
        "-ac {} {} '{}'",
        rate, channels, options, out.string());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a path.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
};

TEST_F(DecodeTest, EachContainerAndCodecDecodesToItsLengthAndRate) {
  struct Case {
    const char* name;
    const char* options;
    int rate;
    double tolerance;  // lossy codecs add priming and padding frames
  };
  const Case cases[] = {
      {"pcm.wav", "-c:a pcm_s16le", 44100, 0.001},
      {"float.wav", "-c:a pcm_f32le", 44100, 0.001},
      {"adpcm.wav", "-c:a adpcm_ms", 22050, 0.05},
      {"tone.flac", "-c:a flac", 48000, 0.001},
      {"tone.mp3", "-c:a libmp3lame -b:a 128k", 44100, 0.1},
      {"aac.m4a", "-c:a aac -b:a 96k", 44100, 0.1},
      {"alac.m4a", "-c:a alac", 44100, 0.001},
      {"vorbis.ogg", "-c:a libvorbis", 44100, 0.05},
      {"vorbis.webm", "-c:a libvorbis", 48000, 0.05},
      {"tone.aac", "-c:a aac -f adts", 16000, 0.15},
      {"tone.mp4", "-c:a aac", 32000, 0.1},
      {"tone.mkv", "-c:a flac", 8000, 0.001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = make_with_ffmpeg(c.name, c.options, c.rate);
    auto dec = MonoDecoder::open(file);
    ASSERT_TRUE(dec.has_value()) << dec.error();
    std::vector<float> samples;
    for (;;) {
      auto more = dec->next(samples);
      ASSERT_TRUE(more.has_value()) << more.error();
      if (!*more) break;
    }
    EXPECT_EQ(dec->sample_rate(), static_cast<std::uint32_t>(c.rate));
    // The tolerance is in seconds: 0.001 at 44100 Hz allows 44 samples, so lossless files must
    // come out nearly exact.
    EXPECT_NEAR(static_cast<double>(samples.size()) / c.rate, 2.0, c.tolerance);
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    // The lower bound rules out silence, the upper one samples left in integer scale.
    EXPECT_GT(peak, 0.05f);
    EXPECT_LE(peak, 1.01f);
  }
}

TEST_F(DecodeTest, StereoIsTheMeanOfItsChannels) {
  std::vector<std::int16_t> interleaved;
  for (int i = 0; i < 1000; ++i) {
    interleaved.push_back(16384);  // left at 0.5
    interleaved.push_back(0);      // right silent
  }
  const fs::path file = root() / "half.wav";
  wav::write_pcm16(file, 8000, 2, interleaved);
  auto dec = MonoDecoder::open(file);
  ASSERT_TRUE(dec.has_value()) << dec.error();
  std::vector<float> samples;
  // An error also ends this loop; the size check below then catches the missing samples.
  while (dec->next(samples).value_or(false)) {
  }
  ASSERT_EQ(samples.size(), 1000u);
  // 16384 / 32768 is 0.5, and the mean of 0.5 and 0 is 0.25.
  for (float s : samples) ASSERT_FLOAT_EQ(s, 0.25f);
}

TEST_F(DecodeTest, OpeningFailuresSayWhatFailed) {
  auto missing = MonoDecoder::open(root() / "nope.mp3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "open audio: No such file or directory");

  // The extension claims MP3, so the failure has to come from the content.
  const fs::path text = write_file("notes.mp3", "this is not audio at all, just words\n");
  auto probe = MonoDecoder::open(text);
  ASSERT_FALSE(probe.has_value());
  EXPECT_TRUE(probe.error().starts_with("probe format: ")) << probe.error();

  const fs::path video_only = root() / "video.mkv";
  ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=black:s=32x32:d=1 "
                                    "-c:v ffv1 '{}'",
                                    video_only.string())
                            .c_str()),
            0);
  auto no_audio = MonoDecoder::open(video_only);
  ASSERT_FALSE(no_audio.has_value());
  EXPECT_EQ(no_audio.error(), "no default audio track");
}

TEST_F(DecodeTest, DamagedDataInTheMiddleIsSkipped) {
  const fs::path file = make_with_ffmpeg("tone.mp3", "-c:a libmp3lame -b:a 128k");
  std::string bytes = read_file(file);
  // At 128 kbit/s and 44100 Hz a frame takes about 418 bytes, so 600 bytes hit at least two
  // frames. The file is about 32000 bytes long, which puts the damage far from both ends.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 600; ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
  const fs::path damaged = write_file("damaged.mp3", bytes);
  auto secs = decoded_duration_seconds(damaged);
  ASSERT_TRUE(secs.has_value()) << secs.error();
  EXPECT_GT(*secs, 1.5);
  EXPECT_LT(*secs, 2.2);
}

}  // namespace
}  // namespace parlix::decode

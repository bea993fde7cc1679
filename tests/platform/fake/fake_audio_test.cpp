/*
 * Exercises simulated audio input from its sample source up to delivery. A signal yields
 * interleaved floats from a WAV file or a constant, and a device joins it to a sample format and a
 * feed that sets batch sizes, pacing and a frame limit. Opening the default input delivers buffers
 * to a callback, which records them under a mutex while the test waits on a condition variable.
 * Destroying the stream ends the delivery.
 */
#include "platform/fake/fake_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/wav.h"
#include "support/temp_home.h"

namespace parlix::platform::fake {
namespace {

using namespace std::chrono_literals;

class FakeAudioTest : public parlix::testing::TempHome {};

TEST_F(FakeAudioTest, WavSignalPlaysTheFileOnceThenSilence) {
  const auto path = root() / "two.wav";
  const std::vector<std::int16_t> samples = {16384, -16384, 8192, -8192, 0, 32767};
  ASSERT_TRUE(wav::write_pcm16(path, 16000, 2, samples));
  auto signal = FakeSignal::wav(path);
  ASSERT_TRUE(signal) << signal.error();
  EXPECT_EQ(signal->rate(), 16000u);
  EXPECT_EQ(signal->channels(), 2);
  // next() counts frames, not samples: two stereo frames are four floats. 16-bit values are
  // divided by 32768, so 16384 becomes 0.5.
  const auto first = signal->next(2);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_FLOAT_EQ(first[0], 0.5f);
  EXPECT_FLOAT_EQ(first[1], -0.5f);
  EXPECT_FLOAT_EQ(first[3], -0.25f);
  // Only one of the file's three frames is left, so the other two are filled with zeros: rest[2]
  // to rest[5].
  const auto rest = signal->next(3);
  ASSERT_EQ(rest.size(), 6u);
  EXPECT_FLOAT_EQ(rest[1], 32767.0f / 32768.0f);
  EXPECT_EQ(rest[2], 0.0f);
  EXPECT_EQ(rest[5], 0.0f);

  EXPECT_FALSE(FakeSignal::wav(write_file("bad.wav", "RIFF....WAVEjunk")));
  EXPECT_FALSE(FakeSignal::wav(root() / "missing.wav"));
}

TEST_F(FakeAudioTest, StreamDeliversOddBatchesInItsFormatAndStopsOnDestruction) {
  FakeAudioInput input;
  FakeDevice device{{"m", "Mic"}, FakeSignal::constant(8000, 3, 0.5f), SampleFormat::s16, {}};
  device.feed.batch_frames = {7, 1, 13};
  device.feed.real_time = false;
  // The limit equals one pass through the batch sizes, 7 + 1 + 13, so the list is not begun again.
  device.feed.frame_limit = 21;
  input.set_inputs({device});
  std::mutex m;
  std::condition_variable delivered;
  std::vector<std::size_t> sizes;
  bool lost = false;
  {
    auto stream = input.open(
        *input.default_input(), *input.default_config(*input.default_input()),
        [&](const SampleBuffer& b) {
          {
            std::lock_guard l(m);
            EXPECT_EQ(b.format, SampleFormat::s16);
            sizes.push_back(b.bytes.size());
          }
          delivered.notify_all();
        },
        [&](std::string_view) { lost = true; });
    ASSERT_TRUE(stream);
    EXPECT_EQ(input.open_streams(), 1);
    // Until the three batches of the limit are in.
    std::unique_lock l(m);
    // The lock is declared after the stream and so is released before it: a callback waiting for m
    // can finish while the stream shuts down. A timeout shows up in the comparison of sizes below.
    delivered.wait_for(l, 30s, [&] { return sizes.size() >= 3; });
  }
  EXPECT_EQ(input.open_streams(), 0);
  const std::vector<std::size_t> expected = {7 * 3 * 2, 1 * 3 * 2, 13 * 3 * 2};
  EXPECT_EQ(sizes, expected);  // 21 frames: 7 + 1 + 13, then the limit
  EXPECT_FALSE(lost);
}

TEST_F(FakeAudioTest, FastForwardedFramesComeAtOnceThenTheStreamKeepsRealTime) {
  FakeAudioInput input;
  FakeDevice device{{"m", "Mic"}, FakeSignal::constant(1000, 1, 0.5f), SampleFormat::f32, {}};
  device.feed.batch_frames = {100};
  input.set_inputs({device});
  // At 1000 frames a second this is 30 seconds of sound, or 300 batches of 100.
  input.fast_forward(30'000);  // before the stream opens
  std::mutex m;
  std::condition_variable delivered;
  std::uint64_t frames = 0;
  auto stream = input.open(*input.default_input(), *input.default_config(*input.default_input()),
                           [&](const SampleBuffer& b) {
                             {
                               std::lock_guard l(m);
                               // One channel of 32-bit floats makes four bytes a frame.
                               frames += b.bytes.size() / 4;
                             }
                             delivered.notify_all();
                           },
                           {});
  ASSERT_TRUE(stream);
  std::unique_lock l(m);
  // Paced, each half minute would take half a minute.
  EXPECT_TRUE(delivered.wait_for(l, 15s, [&] { return frames >= 30'000; }));
  input.fast_forward(30'000);  // while it runs
  EXPECT_TRUE(delivered.wait_for(l, 15s, [&] { return frames >= 60'000; }));
  // The margin of 10,000 frames equals ten seconds of paced delivery; a stream still running
  // unpaced would soon pass it.
  EXPECT_LT(frames, 70'000u);  // past that, a batch per 100 ms
}

}  // namespace
}  // namespace parlix::platform::fake

/*
 * Checks recording and cue playback against a running PulseAudio server that has a known
 * microphone and known sinks. Devices are listed and queried first; then microphone and
 * system-sound streams go through one shared check that opens them, waits for data and closes
 * them. The server's own count of this process's recordings shows whether a close took effect. The
 * last test joins playback and capture by measuring the loudest sample heard around a cue. Sample
 * callbacks may run beside the test thread, so what they share with it is atomic or under a mutex.
 */
#include "platform/linux/pulse_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/pulse_cue_player.h"
#include "recording/sounds.h"

#include "support/eventually.h"
#include "support/pulse_env.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

using namespace std::chrono_literals;

// Compares the key, the server's name for the device, and not the readable name shown to the user.
bool any_named(const std::vector<AudioDeviceInfo>& devices, const std::string& key) {
  for (const auto& d : devices) {
    if (d.key == key) return true;
  }
  return false;
}

TEST(PulseAudioInput, ListsSourcesWithoutMonitorsAndSinks) {
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  auto input = make_pulse_audio_input();
  const auto inputs = input->list_inputs();
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_TRUE(any_named(*inputs, "parlix_mic"));
  // PulseAudio offers the sound of each sink as a source whose name ends in ".monitor". Those
  // record the speakers and do not belong in a list of microphones.
  for (const auto& d : *inputs) EXPECT_FALSE(d.key.ends_with(".monitor")) << d.key;
  const auto outputs = input->list_outputs();
  ASSERT_TRUE(outputs) << outputs.error();
  EXPECT_TRUE(any_named(*outputs, "speakers"));
  EXPECT_TRUE(any_named(*outputs, "mic_feed"));

  const auto mic = input->default_input();
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->key, "parlix_mic");
  EXPECT_EQ(mic->name, "TestMicrophone");
  const auto config = input->default_config(*mic);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->format, SampleFormat::f32);
  // A device that has gone must give an error and not a made-up default format.
  EXPECT_FALSE(input->default_config({"no_such_source", ""}));
}

// Opens a stream, waits for data, closes it, and checks the server holds nothing of ours.
template <class Open>
void expect_clean_lifetime(Open open) {
  std::atomic<std::size_t> bytes{0};
  auto stream = open([&](const SampleBuffer& b) { bytes += b.bytes.size(); });
  ASSERT_TRUE(stream) << stream.error();
  // Asked before any data has arrived: open() may return only once the server knows the stream.
  EXPECT_EQ(testing::own_source_outputs(), 1);
  EXPECT_TRUE(testing::eventually([&] { return bytes > 0; }, 5s)) << "no data arrived";
  // Closing must be finished when this returns. The callback writes to the local `bytes`, so a
  // late call would touch a dead variable; the pause below gives such a call time to show up.
  stream->reset();
  EXPECT_EQ(testing::own_source_outputs(), 0);
  const auto after = bytes.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bytes.load(), after);
}

TEST(PulseAudioInput, StreamLeavesNothingBehind) {
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  auto input = make_pulse_audio_input();
  const auto mic = input->default_input();
  ASSERT_TRUE(mic);
  expect_clean_lifetime([&](DataCallback on_data) {
    return input->open(*mic, *input->default_config(*mic), std::move(on_data), [](std::string_view) {});
  });
  // A failed open must leave no half-made recording on the server, which the count after it
  // checks.
  EXPECT_FALSE(input->open({"no_such_source", ""}, {48000, 1, SampleFormat::f32}, {}, {}));
  EXPECT_EQ(testing::own_source_outputs(), 0);
}

TEST(PulseSystemAudio, StreamLeavesNothingBehind) {
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  auto system = make_pulse_system_audio();
  expect_clean_lifetime([&](DataCallback on_data) { return system->open(std::move(on_data), [](std::string_view) {}); });
}

// The loudest sample the system-sound capture hears from its opening until it has heard
// `seconds` of sound after `between` returned.
template <class Between>
float loudest_heard(SystemAudio& system, Between between, double seconds) {
  std::mutex mutex;
  // Peaks are taken from the moment the stream opens, even before `counting` is set, so leftovers
  // of an earlier cue are caught too. Only the length of the wait depends on `counting`.
  float loudest = 0.0f;
  std::size_t counted = 0;
  bool counting = false;
  auto stream = system.open(
      [&](const SampleBuffer& b) {
        std::lock_guard lock(mutex);
        // Steps through whole floats and leaves out a cut-off one at the end. The bytes need not
        // be aligned for a float, hence the memcpy.
        for (std::size_t at = 0; at + sizeof(float) <= b.bytes.size(); at += sizeof(float)) {
          float v = 0;
          std::memcpy(&v, b.bytes.data() + at, sizeof v);
          loudest = std::max(loudest, std::abs(v));
        }
        if (counting) counted += b.bytes.size() / sizeof(float);
      },
      [](std::string_view) {});
  EXPECT_TRUE(stream) << stream.error();
  // -1 cannot pass for a loud sound. It would pass the quiet check, but the expectation above has
  // already failed the test by then.
  if (!stream) return -1.0f;
  // Called without the lock, so the capture callback can go on while the cue is started.
  between();
  {
    std::lock_guard lock(mutex);
    counting = true;
  }
  // Samples are interleaved and counted singly, so the wanted number is seconds times rate times
  // channels.
  const auto wanted = static_cast<std::size_t>(seconds * kSystemAudioRate * kSystemAudioChannels);
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return counted >= wanted;
      },
      10s));
  // Ends the callbacks first, so `loudest` can be read without the lock.
  stream->reset();
  return loudest;
}

TEST(PulseCuePlayer, ACuePlayedToItsEndIsNotHeardByTheSystemSoundCaptureThatFollows) {
  // Both orders: the cue played to its end before the capture opens is not heard; the cue
  // started while the capture runs is (so the check can hear it).
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  auto cues = make_pulse_cue_player();
  auto system = make_pulse_system_audio();
  sounds::play_wav_to_end(*cues, sounds::Sound::toggle);
  EXPECT_LT(loudest_heard(*system, [] {}, 1.5), 0.01f);
  // The control for the line above: the same cue, started during the capture, must be clearly
  // audible. Without it, a capture that hears nothing at all would pass.
  EXPECT_GT(loudest_heard(*system, [&] { sounds::play_wav_async(*cues, sounds::Sound::toggle); }, 1.5), 0.05f);
}

}  // namespace
}  // namespace parlix::platform

// Records real speech through PulseAudio into MP3 and reads it back with ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "media/encoder.h"
#include "platform/linux/pulse/pulse.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "recording/audio.h"
#include "recording/screen_capture.h"
#include "support/audio_probe.h"
#include "support/eventually.h"
#include "support/pulse_env.h"
#include "support/sink_player.h"
#include "support/temp_home.h"

namespace parlix::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyPoint = std::chrono::steady_clock::time_point;

// When the audio the captures delivered began, on the captures' own clock: a buffer arrives once
// its last sample was taken, so the stream's first sample was taken no later than a buffer's
// arrival less all the audio its stream delivered up to it. The earliest such moment counts; a
// delivery held up on a loaded machine only comes later. The caller's clock would start once the
// stream's start had returned, when its audio was already flowing.
class CaptureStart {
 public:
  void delivered(const void* stream, std::size_t frames, std::uint32_t rate) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    std::size_t& total = frames_[stream];
    total += frames;
    const SteadyPoint begun = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(total) / rate));
    if (!start_ || begun < *start_) start_ = begun;
  }
  // For the next capture; after the last one has stopped.
  void reset() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    start_.reset();
  }
  // Seconds since then; none before any audio came.
  std::optional<double> seconds() const {
    std::lock_guard lock(mutex_);
    if (!start_) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - *start_).count();
  }

 private:
  mutable std::mutex mutex_;
  std::map<const void*, std::size_t> frames_;
  std::optional<SteadyPoint> start_;
};

std::size_t sample_bytes(platform::SampleFormat format) {
  return format == platform::SampleFormat::f32 ? 4 : format == platform::SampleFormat::other ? 0 : 2;
}

// Counts what each stream delivers into a CaptureStart on the way to the recorder.
platform::DataCallback counted(platform::DataCallback on_data, CaptureStart& start, std::uint32_t rate,
                               std::uint16_t channels, platform::SampleFormat format) {
  auto stream = std::make_shared<char>();
  const std::size_t frame = sample_bytes(format) * channels;
  return [on_data = std::move(on_data), &start, rate, frame, stream](const platform::SampleBuffer& buffer) {
    if (frame > 0) start.delivered(stream.get(), buffer.bytes.size() / frame, rate);
    on_data(buffer);
  };
}

class CountedInput final : public platform::AudioInput {
 public:
  CountedInput(std::shared_ptr<platform::AudioInput> inner, CaptureStart& start)
      : inner_(std::move(inner)), start_(start) {}
  // Every fragment the streams were asked for, at their opening and later, in order.
  std::vector<std::chrono::milliseconds> fragments() const {
    std::lock_guard lock(mutex_);
    return fragments_;
  }
  std::expected<std::vector<platform::AudioDeviceInfo>, std::string> list_inputs() override {
    return inner_->list_inputs();
  }
  std::expected<std::vector<platform::AudioDeviceInfo>, std::string> list_outputs() override {
    return inner_->list_outputs();
  }
  std::optional<platform::AudioDeviceInfo> default_input() override { return inner_->default_input(); }
  std::expected<platform::InputConfig, std::string> default_config(const platform::AudioDeviceInfo& d) override {
    return inner_->default_config(d);
  }
  std::expected<std::unique_ptr<platform::CaptureStream>, std::string> open(const platform::AudioDeviceInfo& device,
                                                                            const platform::InputConfig& config,
                                                                            platform::DataCallback on_data,
                                                                            platform::ErrorCallback on_error) override {
    note(config.fragment);
    auto stream = inner_->open(device, config,
                               counted(std::move(on_data), start_, config.sample_rate, config.channels, config.format),
                               std::move(on_error));
    if (!stream) return stream;
    return std::unique_ptr<platform::CaptureStream>(new Noted(std::move(*stream), *this));
  }

 private:
  class Noted final : public platform::CaptureStream {
   public:
    Noted(std::unique_ptr<platform::CaptureStream> inner, CountedInput& input)
        : inner_(std::move(inner)), input_(input) {}
    void set_fragment(std::chrono::milliseconds fragment) override {
      input_.note(fragment);
      inner_->set_fragment(fragment);
    }
    void drain(std::chrono::milliseconds limit) override { inner_->drain(limit); }

   private:
    std::unique_ptr<platform::CaptureStream> inner_;
    CountedInput& input_;
  };
  void note(std::chrono::milliseconds fragment) {
    std::lock_guard lock(mutex_);
    fragments_.push_back(fragment);
  }

  std::shared_ptr<platform::AudioInput> inner_;
  CaptureStart& start_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> fragments_;
};

class CountedSystemAudio final : public platform::SystemAudio {
 public:
  CountedSystemAudio(std::shared_ptr<platform::SystemAudio> inner, CaptureStart& start)
      : inner_(std::move(inner)), start_(start) {}
  std::expected<std::unique_ptr<platform::CaptureStream>, std::string> open(platform::DataCallback on_data,
                                                                            platform::ErrorCallback on_error) override {
    return inner_->open(counted(std::move(on_data), start_, platform::kSystemAudioRate, platform::kSystemAudioChannels,
                                platform::SampleFormat::f32),
                        std::move(on_error));
  }

 private:
  std::shared_ptr<platform::SystemAudio> inner_;
  CaptureStart& start_;
};

class RecordingIt : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
    const fs::path spoken = root() / "spoken.wav";
    ASSERT_TRUE(
        testing::speak_to_file("Parlix records the microphone and the sound of the computer together.", spoken));
    // The test's null sinks deliver little while nothing plays; a sound that lasts the whole
    // take keeps both sources flowing, as a real microphone and a playing desktop would.
    speech_ = root() / "speech.wav";
    ASSERT_EQ(testing::run_command(fmt::format("sox -V1 {} -r 48000 -c 1 {} pad 0 10 trim 0 {}",
                                               testing::shell_quote(spoken.string()),
                                               testing::shell_quote(speech_.string()), kPlaySeconds))
                  .status,
              0);
  }

  static constexpr double kPlaySeconds = 4.0;

  // Encodes what the recorder delivers until every player has finished, and a little more, into
  // an MP3 and returns its path. A null sink that was idle starts rendering up to two seconds
  // late, so the take follows the players rather than a fixed length.
  fs::path record_to_mp3(AudioRecorder::Started& started, std::vector<std::future<void>> players, const char* name) {
    return record_to_mp3(started.batches, started.recorder.sample_rate(), started.recorder.channels(),
                         std::move(players), name);
  }
  fs::path record_to_mp3(Receiver<std::vector<float>>& batches, std::uint32_t rate, std::uint16_t channels,
                         std::vector<std::future<void>> players, const char* name) {
    const fs::path out = root() / name;
    auto encoder = encoder::Mp3Encoder::create(out, rate, channels);
    EXPECT_TRUE(encoder);
    if (!encoder) return out;
    auto until = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < until) {
      if (until == std::chrono::steady_clock::time_point::max() &&
          std::ranges::all_of(players, [](auto& p) { return p.wait_for(0s) == std::future_status::ready; })) {
        until = std::chrono::steady_clock::now() + 500ms;
      }
      auto batch = batches.recv_for(50ms);
      if (batch.status == RecvStatus::value) {
        EXPECT_TRUE(encoder->write_samples(*batch.value));
      }
    }
    EXPECT_TRUE(std::move(*encoder).finalize());
    return out;
  }

  static std::vector<std::future<void>> single(std::future<void> player) {
    std::vector<std::future<void>> players;
    players.push_back(std::move(player));
    return players;
  }
  // Everything played was recorded, and no more time than passed since the captures' audio
  // began (`elapsed`, taken once the take has ended).
  static void expect_heard(const fs::path& mp3, int rate, int channels, std::optional<double> elapsed) {
    const auto probe = testing::probe_audio(mp3);
    ASSERT_TRUE(probe);
    ASSERT_TRUE(elapsed) << "no audio was delivered";
    EXPECT_EQ(probe->sample_rate, rate);
    EXPECT_EQ(probe->channels, channels);
    EXPECT_GE(probe->duration, kPlaySeconds - 0.25);
    EXPECT_LE(probe->duration, *elapsed + 0.1);
    const auto loudness = testing::measure_loudness(mp3);
    ASSERT_TRUE(loudness);
    EXPECT_GT(loudness->max_db, -30.0);
    EXPECT_GT(loudness->mean_db, -70.0);
  }

  fs::path speech_;
  // Reset by each part of a test that records anew.
  CaptureStart capture_start_;
  std::shared_ptr<platform::pulse::Context> pulse_ = std::make_shared<platform::pulse::Context>();
  std::shared_ptr<CountedInput> input_ =
      std::make_shared<CountedInput>(platform::make_pulse_audio_input(pulse_), capture_start_);
  std::shared_ptr<platform::SystemAudio> system_ =
      std::make_shared<CountedSystemAudio>(platform::make_pulse_system_audio(pulse_), capture_start_);
};

TEST_F(RecordingIt, MeetingMixesMicrophoneAndSystemSoundIntoMp3) {
  auto started = AudioRecorder::start({*input_, *system_, real_clock()}, std::nullopt, SystemSound::record);
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(started->recorder.records_system_sound());
  std::vector<std::future<void>> players;
  players.push_back(testing::play_into("mic_feed", speech_));
  players.push_back(testing::play_into("speakers", speech_));
  const fs::path mp3 = record_to_mp3(*started, std::move(players), "meeting.mp3");
  const auto elapsed = capture_start_.seconds();
  { auto stopped = std::move(started->recorder); }
  EXPECT_EQ(testing::own_source_outputs(), 0);
  expect_heard(mp3, 48000, 2, elapsed);
}

TEST_F(RecordingIt, EachSourceAloneIsHeard) {
  {
    // The microphone alone: speech into the sink its source is made from.
    auto started = AudioRecorder::start({*input_, *system_, real_clock()}, "input_0", SystemSound::skip);
    ASSERT_TRUE(started) << started.error().message;
    const auto mp3 = record_to_mp3(*started, single(testing::play_into("mic_feed", speech_)), "mic.mp3");
    expect_heard(mp3, 48000, 2, capture_start_.seconds());
  }
  {
    // Dictation: mono at the microphone's rate.
    capture_start_.reset();
    auto started = AudioRecorder::start_mic_only(*input_, std::nullopt);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->recorder.channels(), 1);
    const auto mp3 = record_to_mp3(*started, single(testing::play_into("mic_feed", speech_)), "dictation.mp3");
    expect_heard(mp3, 48000, 1, capture_start_.seconds());
  }
  {
    // The system sound alone: speech into the default sink, heard through its monitor.
    capture_start_.reset();
    auto started = screen_capture::SystemAudioStream::start(*system_);
    ASSERT_TRUE(started) << started.error();
    const auto mp3 =
        record_to_mp3(started->chunks, 48000, 2, single(testing::play_into("speakers", speech_)), "system.mp3");
    expect_heard(mp3, 48000, 2, capture_start_.seconds());
  }
  EXPECT_EQ(testing::own_source_outputs(), 0);
}

// The left channel of a meeting recorder's batches, as they are taken.
class LeftChannel {
 public:
  explicit LeftChannel(Receiver<std::vector<float>>& batches) : batches_(batches) {}
  RecvStatus take(std::chrono::milliseconds wait) {
    auto got = batches_.recv_for(wait);
    if (got.status == RecvStatus::value)
      for (std::size_t i = 0; i < got.value->size(); i += 2) samples_.push_back((*got.value)[i]);
    return got.status;
  }
  const std::vector<float>& samples() const { return samples_; }

 private:
  Receiver<std::vector<float>>& batches_;
  std::vector<float> samples_;
};

constexpr double kBurst = 0.4;

// Plays a burst of sound into `sink`, stops the recorder as soon as it has sounded and takes
// every batch the recorder still sends; the seconds of the burst delivered.
double burst_kept(AudioRecorder::Started& started, LeftChannel& left, const std::string& sink) {
  constexpr double kSilence = 0.5;
  auto burst = testing::silence_then_tone(kSilence, kBurst);
  burst.resize(burst.size() + kMeetingRate * 2, 0.0f);  // and quiet after it
  auto player = testing::SinkPlayer::start(sink, std::move(burst));
  EXPECT_TRUE(player);
  if (!player) return 0.0;
  EXPECT_TRUE(player->played_to(kSilence + kBurst, [&] { left.take(5ms); }));
  { auto stopped = std::move(started.recorder); }
  // Its last batches, then the closed channel.
  while (left.take(testing::kWaitBound) == RecvStatus::value) {
  }
  return testing::loud_seconds(left.samples(), kMeetingRate);
}

TEST_F(RecordingIt, AMeetingStoppedRightAfterABurstOfSoundKeepsTheBurst) {
  // The microphone recorded alone takes long fragments while the window is hidden and short
  // ones while it is seen; the window changes while the recording runs, either way, and the
  // recording is stopped as soon as a burst of sound has sounded. Everything of the burst is in
  // what the recording delivered, whatever the sound server still held at the stop.
  for (const bool seen_first : {true, false}) {
    SCOPED_TRACE(seen_first ? "shown, then hidden" : "hidden, then shown");
    std::atomic<bool> seen = seen_first;
    auto started = AudioRecorder::start({*input_, *system_, real_clock(), [&] { return seen.load(); }}, std::nullopt,
                                        SystemSound::skip);
    ASSERT_TRUE(started) << started.error().message;
    LeftChannel left(started->batches);
    const auto paced = [&](std::chrono::milliseconds fragment) {
      return testing::wait_until(
          fmt::format("the microphone asked for {} ms fragments", fragment.count()),
          [&] { return input_->fragments().back() == fragment; }, [&] { left.take(50ms); });
    };
    // An idle null sink takes up to two seconds to follow its first client.
    ASSERT_TRUE(testing::wait_until(
        "audio flowing", [&] { return !left.samples().empty(); }, [&] { left.take(50ms); }));
    ASSERT_TRUE(paced(seen_first ? kMixPeriod : kUnwatchedPeriod));
    seen = !seen_first;
    ASSERT_TRUE(paced(seen_first ? kUnwatchedPeriod : kMixPeriod));
    EXPECT_GE(burst_kept(*started, left, "mic_feed"), kBurst - 0.01);
  }
}

}  // namespace
}  // namespace parlix::audio

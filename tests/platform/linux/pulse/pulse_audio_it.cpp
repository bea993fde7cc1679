#include "platform/linux/pulse/pulse_audio.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "platform/linux/desktop_permission_probe.h"
#include "platform/linux/pulse/pulse.h"
#include "platform/linux/pulse/pulse_cue_player.h"
#include "recording/audio.h"
#include "recording/sounds.h"

#include "support/eventually.h"
#include "support/pulse_env.h"
#include "support/sink_player.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

using namespace std::chrono_literals;

// A connection to the shared server of the test services.
std::shared_ptr<pulse::Context> shared_server() { return std::make_shared<pulse::Context>(); }

bool any_named(const std::vector<AudioDeviceInfo>& devices, const std::string& key) {
  for (const auto& d : devices) {
    if (d.key == key) return true;
  }
  return false;
}

TEST(PulseAudioInput, ListsSourcesWithoutMonitorsAndSinks) {
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  auto input = make_pulse_audio_input(shared_server());
  const auto inputs = input->list_inputs();
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_TRUE(any_named(*inputs, "parlix_mic"));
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
  EXPECT_FALSE(input->default_config({"no_such_source", ""}));
}

// Opens a stream, waits for data, closes it, and checks the server holds nothing of ours.
template <class Open>
void expect_clean_lifetime(Open open) {
  std::atomic<std::size_t> bytes{0};
  auto stream = open([&](const SampleBuffer& b) { bytes += b.bytes.size(); });
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(testing::own_source_outputs(), 1);
  EXPECT_TRUE(testing::eventually([&] { return bytes > 0; }, 5s)) << "no data arrived";
  stream->reset();
  EXPECT_EQ(testing::own_source_outputs(), 0);
  const auto after = bytes.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bytes.load(), after);
}

TEST(PulseAudioInput, StreamLeavesNothingBehind) {
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  auto input = make_pulse_audio_input(shared_server());
  const auto mic = input->default_input();
  ASSERT_TRUE(mic);
  expect_clean_lifetime([&](DataCallback on_data) {
    return input->open(*mic, *input->default_config(*mic), std::move(on_data), [](std::string_view) {});
  });
  EXPECT_FALSE(input->open({"no_such_source", ""}, {48000, 1, SampleFormat::f32}, {}, {}));
  EXPECT_EQ(testing::own_source_outputs(), 0);
}

// The microphone's samples (mono floats) as the stream delivers them.
class Heard {
 public:
  DataCallback callback() {
    return [this](const SampleBuffer& b) {
      std::lock_guard lock(mutex_);
      const std::size_t n = b.bytes.size() / sizeof(float);
      const std::size_t at = samples_.size();
      samples_.resize(at + n);
      std::memcpy(samples_.data() + at, b.bytes.data(), n * sizeof(float));
    };
  }
  std::vector<float> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
};

TEST(PulseAudioInput, ADrainHandsOverWhatTheServerHeldAtTheCall) {
  // A tone sounds in the room, and the capture is drained and closed while it goes on: what was
  // delivered holds the tone up to the call, however long the fragments (the server holds up
  // to one of them), also after a change of fragment while the stream runs.
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  struct Case {
    std::chrono::milliseconds opened;
    std::optional<std::chrono::milliseconds> switched_to;
  };
  for (const Case c : {Case{50ms, {}}, Case{500ms, {}}, Case{100ms, 500ms}, Case{500ms, 100ms}}) {
    SCOPED_TRACE(
        fmt::format("opened at {} ms, then {} ms", c.opened.count(), c.switched_to.value_or(c.opened).count()));
    auto input = make_pulse_audio_input(shared_server());
    const auto mic = input->default_input();
    ASSERT_TRUE(mic);
    auto config = input->default_config(*mic);
    ASSERT_TRUE(config) << config.error();
    config->fragment = c.opened;
    Heard heard;
    auto stream = input->open(*mic, *config, heard.callback(), [](std::string_view) {});
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(testing::eventually("audio flowing", [&] { return !heard.samples().empty(); }));
    if (c.switched_to) (*stream)->set_fragment(*c.switched_to);
    constexpr double kSilence = 0.5;
    auto player = testing::SinkPlayer::start("mic_feed", testing::silence_then_tone(kSilence, 3.0));
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->played_to(kSilence + 0.4));
    const double sounded = *player->played_seconds() - kSilence;
    (*stream)->drain(kDrainLimit);
    const auto delivered = heard.samples();
    stream->reset();
    EXPECT_GE(testing::loud_seconds(delivered, config->sample_rate), sounded - 0.02);
  }
}

TEST(PulseSystemAudio, StreamLeavesNothingBehind) {
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  auto system = make_pulse_system_audio(shared_server());
  expect_clean_lifetime(
      [&](DataCallback on_data) { return system->open(std::move(on_data), [](std::string_view) {}); });
}

// The loudest sample the system-sound capture hears from its opening until it has heard
// `seconds` of sound after `between` returned.
template <class Between>
float loudest_heard(SystemAudio& system, Between between, double seconds) {
  std::mutex mutex;
  float loudest = 0.0f;
  std::size_t counted = 0;
  bool counting = false;
  auto stream = system.open(
      [&](const SampleBuffer& b) {
        std::lock_guard lock(mutex);
        for (std::size_t at = 0; at + sizeof(float) <= b.bytes.size(); at += sizeof(float)) {
          float v = 0;
          std::memcpy(&v, b.bytes.data() + at, sizeof v);
          loudest = std::max(loudest, std::abs(v));
        }
        if (counting) counted += b.bytes.size() / sizeof(float);
      },
      [](std::string_view) {});
  EXPECT_TRUE(stream) << stream.error();
  if (!stream) return -1.0f;
  between();
  {
    std::lock_guard lock(mutex);
    counting = true;
  }
  const auto wanted = static_cast<std::size_t>(seconds * kSystemAudioRate * kSystemAudioChannels);
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return counted >= wanted;
      },
      10s));
  stream->reset();
  return loudest;
}

TEST(PulseCuePlayer, ACuePlayedToItsEndIsNotHeardByTheSystemSoundCaptureThatFollows) {
  // Both orders: the cue played to its end before the capture opens is not heard; the cue
  // started while the capture runs is (so the check can hear it).
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  const auto pulse = shared_server();
  auto cues = make_pulse_cue_player(pulse);
  auto system = make_pulse_system_audio(pulse);
  sounds::play_wav_to_end(*cues, sounds::Sound::toggle);
  EXPECT_LT(loudest_heard(
                *system, [] {}, 1.5),
            0.01f);
  EXPECT_GT(loudest_heard(
                *system, [&] { sounds::play_wav_async(*cues, sounds::Sound::toggle); }, 1.5),
            0.05f);
}

// The facilities of one process on one context, against a server of the test's own.
class OwnServerIt : public testing::TempHome {
 protected:
  bool capture_data_arrives() {
    std::atomic<std::size_t> bytes{0};
    const auto mic = input_->default_input();
    if (!mic) return false;
    const auto config = input_->default_config(*mic);
    if (!config) return false;
    auto stream = input_->open(
        *mic, *config, [&](const SampleBuffer& b) { bytes += b.bytes.size(); }, [](std::string_view) {});
    return stream && testing::eventually([&] { return bytes > 0; }, 5s);
  }
  static std::expected<audio::AudioRecorder::Started, audio::CaptureError> start_recording(AudioInput& input,
                                                                                           SystemAudio& system) {
    return audio::AudioRecorder::start({input, system, real_clock()}, std::nullopt, audio::SystemSound::record);
  }

  testing::OwnPulseServer server_{root() / "pulse"};
  std::shared_ptr<pulse::Context> pulse_ = std::make_shared<pulse::Context>(server_.address());
  std::shared_ptr<AudioInput> input_ = make_pulse_audio_input(pulse_);
  std::shared_ptr<SystemAudio> system_ = make_pulse_system_audio(pulse_);
  std::shared_ptr<CuePlayer> cues_ = make_pulse_cue_player(pulse_);
  std::shared_ptr<PermissionProbe> probe_ = make_desktop_permission_probe(pulse_);
};

TEST_F(OwnServerIt, ARecordingStartMakesOneConnectionAndKeepsIt) {
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  ASSERT_TRUE(server_.start());
  EXPECT_EQ(server_.own_clients(), 0) << "connected before the first use";
  // What starting a meeting recording asks of the sound server: the permissions, the start cue
  // played out, then the microphone and the system sound.
  EXPECT_TRUE(probe_->microphone());
  EXPECT_TRUE(probe_->system_audio());
  sounds::play_wav_to_end(*cues_, sounds::Sound::toggle);
  auto started = start_recording(*input_, *system_);
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(started->recorder.records_system_sound());
  EXPECT_EQ(server_.own_source_outputs(), 2);
  EXPECT_EQ(server_.own_clients(), 1);
  { auto stopped = std::move(started->recorder); }
  EXPECT_EQ(server_.own_source_outputs(), 0);
  EXPECT_EQ(server_.own_clients(), 1) << "the connection is kept between uses";
  EXPECT_TRUE(capture_data_arrives());
  EXPECT_EQ(server_.own_clients(), 1);

  // Its owners gone (a cue's thread may hold it a moment longer), nothing is left on the server.
  input_.reset();
  system_.reset();
  cues_.reset();
  probe_.reset();
  pulse_.reset();
  EXPECT_TRUE(testing::eventually([&] { return server_.own_clients() == 0; }, 10s));
}

TEST_F(OwnServerIt, AServerRestartReachesOpenStreamsAsAnErrorAndTheNextUseReconnects) {
  PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
  ASSERT_TRUE(server_.start());
  auto lost = start_recording(*input_, *system_);
  ASSERT_TRUE(lost) << lost.error().message;
  server_.stop();
  // The lost microphone reaches the recording as its error.
  EXPECT_TRUE(testing::eventually([&] { return lost->mic_fault->get().has_value(); }, 10s));
  // With no server every use fails, and each one tries anew.
  EXPECT_FALSE(probe_->microphone());
  EXPECT_FALSE(input_->list_inputs());
  EXPECT_FALSE(start_recording(*input_, *system_));

  ASSERT_TRUE(server_.start());
  // The recording that lost its server still holds its streams while the next use connects,
  // and closes them after.
  EXPECT_TRUE(probe_->microphone());
  auto next = start_recording(*input_, *system_);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(next->recorder.records_system_sound());
  { auto stopped = std::move(lost->recorder); }
  EXPECT_EQ(server_.own_source_outputs(), 2);
  EXPECT_EQ(server_.own_clients(), 1);
  EXPECT_FALSE(next->mic_fault->get());
  { auto stopped = std::move(next->recorder); }

  // A restart while nothing is open: the first use after it finds the server without a failure
  // first, the cue included.
  server_.stop();
  ASSERT_TRUE(server_.start());
  EXPECT_TRUE(probe_->system_audio());
  EXPECT_GT(loudest_heard(
                *system_, [&] { sounds::play_wav_async(*cues_, sounds::Sound::toggle); }, 1.5),
            0.05f);
  EXPECT_TRUE(capture_data_arrives());
  EXPECT_EQ(server_.own_clients(), 1);
}

// A sound server that takes the connection but never answers (a stopped daemon behind its socket)
// holds nobody past the shutdown: a connection waiting for it ends at the stop, in whichever order
// the two come, and none is tried after it.
class SilentServerTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const std::string path = (root() / "silent").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd_, 8), 0);
    address_ = "unix:" + path;
  }
  void TearDown() override {
    for (const int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
    TempHome::TearDown();
  }
  // Waits for a client to knock, takes it and keeps it unanswered.
  bool client_waits() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    accepted_.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    return accepted_.back() >= 0;
  }

  int fd_ = -1;
  std::vector<int> accepted_;
  std::string address_;
};

TEST_F(SilentServerTest, TheShutdownEndsEveryWaitForIt) {
  {
    SCOPED_TRACE("the stop while the connection waits");
    std::stop_source shutdown;
    auto pulse = std::make_shared<pulse::Context>(address_, shutdown.get_token());
    auto waiting = std::async(std::launch::async, [&] { return pulse->connection(std::chrono::minutes(10)); });
    ASSERT_TRUE(client_waits()) << "no connection reached the server";
    shutdown.request_stop();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready) << "the connection still waits after the stop";
    EXPECT_FALSE(waiting.get());
  }
  {
    SCOPED_TRACE("the stop first");
    std::stop_source shutdown;
    shutdown.request_stop();
    auto pulse = std::make_shared<pulse::Context>(address_, shutdown.get_token());
    EXPECT_FALSE(make_desktop_permission_probe(pulse)->microphone());
    pollfd p{fd_, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection was tried after the stop";
  }
}

}  // namespace
}  // namespace parlix::platform

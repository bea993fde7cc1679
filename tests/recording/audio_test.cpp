/*
 * Checks the recording code against fake audio devices, starting with the pure conversions and
 * ending with whole recorders. The conversion and mixer tests feed in small vectors worked out by
 * hand, and the mixer gets its time as an argument, so those tests need no waiting. The recorder
 * tests run in real time: a fake feeds the recorder, and the test takes batches from the channel
 * returned beside it. Destroying the recorder ends its capture, which is why many tests hold it in
 * an inner block and look at the fake's counters afterwards. Log lines are checked through one
 * process-wide sink.
 */
#include "recording/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/fake/fake_audio.h"
#include "support/eventually.h"

namespace parlix::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioDeviceInfo;
using platform::SampleBuffer;
using platform::SampleFormat;
using platform::fake::FakeAudioInput;
using platform::fake::FakeDevice;
using platform::fake::FakeFeed;
using platform::fake::FakeSignal;
using platform::fake::FakeSystemAudio;

template <class T>
SampleBuffer buffer_of(SampleFormat format, const std::vector<T>& values) {
  // The result only views the bytes of `values`. The callers pass a temporary vector, which lives
  // to the end of the full expression, so the buffer has to be consumed in that same expression
  // and not kept.
  return {format, std::as_bytes(std::span(values))};
}

void expect_samples(const std::vector<float>& actual, const std::vector<float>& expected) {
  // A size mismatch leaves this helper before the loop could index past the shorter vector. It
  // leaves only the helper: the calling test is marked failed but goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << "at " << i;
}

// Captures log lines for the length of a test.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds `this`, so the object must stay where it was built. Tests declare it before
    // the recorder, so that the recorder is destroyed first and its closing lines still find a
    // live sink.
    log::set_sink([this](std::string_view line) {
      std::lock_guard l(m_);
      lines_.emplace_back(line);
    });
  }
  // The sink goes before the members do; otherwise a later log line would lock a destroyed mutex.
  ~LogCapture() { log::set_sink(nullptr); }
  bool contains(std::string_view text) const {
    // Lines may be logged from another thread while the test searches. The text has to lie within
    // a single line to be found.
    std::lock_guard l(m_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

FakeDevice device(std::string key, std::string name, FakeSignal signal = FakeSignal::tone(48000, 1)) {
  return FakeDevice{{std::move(key), std::move(name)}, std::move(signal), SampleFormat::f32, {}};
}

TEST(ResolveInputDevice, PicksTheIndexedInputElseTheDefault) {
  FakeAudioInput input;
  // The default is index 1, so "b" is what every fallback gives, and "a" can only come from an id
  // read as index 0.
  input.set_inputs({device("a", "Headset"), device("b", "Built-in")}, 1);
  struct Case {
    std::optional<std::string_view> id;
    std::string key;
  };
  // A plus sign before the number is accepted, while a minus, a space or trailing letters are not.
  // An index past the list, or one too large for an integer, falls back to the default and is not
  // an error. The prefix is case-sensitive.
  const Case cases[] = {
      {"input_0", "a"},  {"input_1", "b"},  {"input_+0", "a"}, {"input_3", "b"},
      {"input_x", "b"},  {"input_", "b"},   {"output_0", "b"}, {std::nullopt, "b"},
      {"input_-0", "b"}, {"input_0x", "b"}, {"input_ 0", "b"}, {"input_99999999999999999999999", "b"},
      {"Input_0", "b"},  {"", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id ? std::string(*c.id) : "none");
    const auto resolved = AudioRecorder::resolve_input_device(input, c.id);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->key, c.key);
  }
  // Without a default, an index in range still resolves, but the fallback has nothing to give and
  // the result is empty.
  input.set_inputs({device("a", "Headset")}, std::nullopt);
  EXPECT_EQ(AudioRecorder::resolve_input_device(input, "input_0")->key, "a");
  EXPECT_FALSE(AudioRecorder::resolve_input_device(input, "input_1"));
  EXPECT_FALSE(AudioRecorder::resolve_input_device(input, std::nullopt));
}

TEST(ListDevices, InputsThenOutputsWithFallbackNames) {
  FakeAudioInput input;
  input.set_inputs({device("a", ""), device("b", "USB Mic")});
  input.set_outputs({{"s0", "Speakers"}, {"s1", ""}});
  const auto devices = list_devices(input);
  ASSERT_EQ(devices.size(), 4u);
  // Ids count from 0 and fallback names from 1, separately for inputs and outputs: the unnamed
  // output at index 1 is "output_1" but "Output 2". The dumped text is compared, so the order of
  // the fields matters too.
  const std::vector<std::string> expected = {
      R"({"id":"input_0","name":"Microphone 1","is_input":true})",
      R"({"id":"input_1","name":"USB Mic","is_input":true})",
      R"({"id":"output_0","name":"Speakers","is_input":false})",
      R"({"id":"output_1","name":"Output 2","is_input":false})",
  };
  for (std::size_t i = 0; i < devices.size(); ++i) EXPECT_EQ(json::dump(to_json(devices[i])), expected[i]);

  // A failed listing gives an empty list; the caller sees no error.
  input.fail_listing("no server");
  EXPECT_TRUE(list_devices(input).empty());
}

TEST(SampleToF32, ConvertsEachFormat) {
  expect_samples(sample_to_f32(buffer_of(SampleFormat::s16, std::vector<std::int16_t>{0, 32767, -32767, 16384})),
                 {0.0f, 1.0f, -1.0f, 16384.0f / 32767.0f});
  // The divisor is 32767, so full scale is exactly 1 on the positive side, and the lowest value
  // becomes -32768 / 32767, about -1.00003. It is not clamped.
  const auto lowest = sample_to_f32(buffer_of(SampleFormat::s16, std::vector<std::int16_t>{-32768}));
  ASSERT_EQ(lowest.size(), 1u);
  EXPECT_LT(lowest[0], -1.0f);
  expect_samples(sample_to_f32(buffer_of(SampleFormat::u16, std::vector<std::uint16_t>{0, 65535})), {-1.0f, 1.0f});
  // Float samples pass through unchanged, even outside -1 to 1.
  expect_samples(sample_to_f32(buffer_of(SampleFormat::f32, std::vector<float>{0.25f, -2.0f})), {0.25f, -2.0f});
  EXPECT_TRUE(sample_to_f32(buffer_of(SampleFormat::other, std::vector<float>{0.25f})).empty());
  // A stray byte past the last whole sample is ignored.
  std::vector<std::byte> odd(9);
  // Nine bytes hold two floats of four bytes and one byte over, so two samples are expected.
  const float v = 0.5f;
  std::memcpy(odd.data(), &v, 4);
  std::memcpy(odd.data() + 4, &v, 4);
  expect_samples(sample_to_f32({SampleFormat::f32, odd}), {0.5f, 0.5f});
}

TEST(ResampleAndStereoise, FollowsTheConversionTable) {
  struct Case {
    const char* what;
    std::vector<float> in;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t target;
    std::vector<float> out;
  };
  // Each output frame is written twice, left and right. The partial frame has one sample of three
  // channels: 0.6 / 3 = 0.2. Going from rate 1 to 2, two samples become four frames read at
  // positions 0, 0.5, 1 and 1.5, the last past the end and so held at 1. Going from 2 to 1, three
  // samples make 1.5 frames, rounded to 2 and read at positions 0 and 2.
  const Case cases[] = {
      {"empty", {}, 44100, 1, 48000, {}},
      {"same rate mono duplicates", {0.1f, -0.2f}, 48000, 1, 48000, {0.1f, 0.1f, -0.2f, -0.2f}},
      {"stereo frames averaged", {0.2f, 0.4f, -1.0f, 0.0f}, 48000, 2, 48000, {0.3f, 0.3f, -0.5f, -0.5f}},
      {"partial frame divided by full count", {0.3f, 0.3f, 0.3f, 0.6f}, 48000, 3, 48000, {0.3f, 0.3f, 0.2f, 0.2f}},
      {"upsampling interpolates, last sample held", {0.0f, 1.0f}, 1, 1, 2, {0, 0, 0.5f, 0.5f, 1, 1, 1, 1}},
      {"downsampling picks", {0.0f, 1.0f, 2.0f, 3.0f}, 2, 1, 1, {0, 0, 2, 2}},
      {"length rounds half away from zero", {0.0f, 1.0f, 2.0f}, 2, 1, 1, {0, 0, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_samples(resample_and_stereoise(c.in, c.rate, c.channels, c.target), c.out);
  }
  // 4410 frames at 44100 Hz last 0.1 s, which is 4800 frames at 48000 Hz and 9600 samples in
  // stereo.
  EXPECT_EQ(resample_and_stereoise(std::vector<float>(4410, 0.1f), 44100, 1, 48000).size(), 9600u);
}

TEST(MixStereo, HalvesEachSourceAndPadsTheShorter) {
  expect_samples(mix_stereo(std::vector<float>{0.2f, 0.4f}, std::vector<float>{0.6f, 0.0f}), {0.4f, 0.2f});
  // Past the end of the shorter source silence is mixed in: (0 + 0.8) / 2 = 0.4. The halving stays
  // when one source is empty, so the other keeps its level whether or not it has company.
  expect_samples(mix_stereo(std::vector<float>{0.2f, 0.4f}, std::vector<float>{0.6f, 0.0f, 0.8f, -0.8f}),
                 {0.4f, 0.2f, 0.4f, -0.4f});
  expect_samples(mix_stereo({}, std::vector<float>{0.6f, -0.6f}), {0.3f, -0.3f});
  expect_samples(mix_stereo(std::vector<float>{0.6f, -0.6f}, {}), {0.3f, -0.3f});
  EXPECT_TRUE(mix_stereo({}, {}).empty());
}

// Interleaved stereo: `n` frames are 2n samples, so the counts in the mixer tests can be read as
// frames.
std::vector<float> frames(std::size_t n, float value) { return std::vector<float>(2 * n, value); }

TEST(StereoMixer, MixesCommonFramesAndCarriesTheRest) {
  const Clock::steady_point t0{};
  StereoMixer mixer(StereoMixer::System::present, t0);
  // Microphone ahead by 40 frames: only 60 are mixed now, the rest waits for the system sound.
  auto out = mixer.turn(frames(100, 0.4f), frames(60, 0.2f), t0 + 100ms);
  expect_samples(out, frames(60, 0.3f));
  // The 40 carried microphone frames and the 100 new ones match the 140 system frames exactly, and
  // each pair gives (0.4 + 0.2) / 2 = 0.3.
  out = mixer.turn(frames(100, 0.4f), frames(140, 0.2f), t0 + 200ms);
  expect_samples(out, frames(140, 0.3f));
  // Nothing new but 60 carried microphone frames: they wait, nothing is padded with silence.
  EXPECT_TRUE(mixer.turn({}, {}, t0 + 300ms).empty());
}

TEST(StereoMixer, SourceSilentFor300msIsMixedAlone) {
  const Clock::steady_point t0{};
  StereoMixer mixer(StereoMixer::System::present, t0);
  // A source that has never delivered is timed from the mixer's creation at `t0`. At 100 and 200
  // ms it may still come, so the microphone frames are held; at 300 ms all three turns' worth, 300
  // frames, go out together.
  EXPECT_TRUE(mixer.turn(frames(100, 0.4f), {}, t0 + 100ms).empty());
  EXPECT_TRUE(mixer.turn(frames(100, 0.4f), {}, t0 + 200ms).empty());
  // The system sound has delivered nothing since the start: the microphone goes alone, halved.
  expect_samples(mixer.turn(frames(100, 0.4f), {}, t0 + 300ms), frames(300, 0.2f));
  // It comes back: frame against frame again.
  expect_samples(mixer.turn(frames(50, 0.4f), frames(50, 0.2f), t0 + 400ms), frames(50, 0.3f));
  // Now the microphone dies; the system sound waits 300 ms, then goes alone.
  EXPECT_TRUE(mixer.turn({}, frames(100, 0.2f), t0 + 500ms).empty());
  EXPECT_TRUE(mixer.turn({}, frames(100, 0.2f), t0 + 600ms).empty());
  // The microphone last delivered at 400 ms, so 700 ms is the first turn at which it has been
  // quiet for 300 ms. The 300 frames that waited go out at half of 0.2.
  expect_samples(mixer.turn({}, frames(100, 0.2f), t0 + 700ms), frames(300, 0.1f));
}

TEST(StereoMixer, WithoutSystemSoundTheMicrophoneIsHalvedAtOnce) {
  const Clock::steady_point t0{};
  StereoMixer mixer(StereoMixer::System::absent, t0);
  // With no system sound to expect there is nothing to wait for, though only 100 ms have passed.
  // The gain is the same half as in a mix.
  expect_samples(mixer.turn(frames(10, 0.5f), {}, t0 + 100ms), frames(10, 0.25f));
}

TEST(StereoMixer, OneSourceRunsAtMostOneSecondAhead) {
  const Clock::steady_point t0{};
  StereoMixer mixer(StereoMixer::System::present, t0);
  const auto second = static_cast<std::size_t>(kMeetingRate);
  // 1.5 s of microphone against 0.1 s of system sound: 0.5 s goes out, 1 s is carried.
  const auto out = mixer.turn(frames(second * 3 / 2, 0.4f), frames(second / 10, 0.2f), t0 + 100ms);
  // Of the half second sent, 0.1 s is paired and 0.4 s is microphone without a partner. Only 100
  // ms have passed, so it is the limit on the carried audio that releases it, not the 300 ms
  // timeout.
  EXPECT_EQ(out.size() / 2, second / 2);
}

TEST(AudioRecorderMicOnly, DeliversMonoBatchesAtTheDeviceRate) {
  FakeAudioInput input;
  FakeDevice stereo = device("st", "Stereo Mic", FakeSignal::tone(44100, 2));
  // The device is copied into the list by `set_inputs`, so its feed and format have to be set
  // before that call.
  stereo.feed.batch_frames = {441};
  stereo.format = SampleFormat::s16;
  input.set_inputs({stereo});
  LogCapture logs;
  auto started = AudioRecorder::start_mic_only(input, "input_0");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->recorder.sample_rate(), 44100u);
  EXPECT_EQ(started->recorder.channels(), 1);
  // The log names the device's own 2 channels, while the recorder reports the 1 it delivers.
  EXPECT_TRUE(logs.contains("[AUDIO] PTT Mic-only: 44100Hz, 2ch"));
  const auto batch = started->batches.recv_for(2s);
  ASSERT_EQ(batch.status, RecvStatus::value);
  // 441 frames of two channels come out as 441 samples, not 882: each frame is folded into one.
  EXPECT_EQ(batch.value->size(), 441u);
}

TEST(AudioRecorderMicOnly, ReportsMissingDeviceAndOpenFailure) {
  FakeAudioInput input;
  input.set_inputs({}, std::nullopt);
  auto none = AudioRecorder::start_mic_only(input, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, CaptureErrorKind::no_device);
  EXPECT_EQ(none.error().message, "No microphone found");

  input.set_inputs({device("a", "Mic")});
  input.fail_open("Access denied");
  auto refused = AudioRecorder::start_mic_only(input, std::nullopt);
  ASSERT_FALSE(refused);
  // The kind tells a device that is missing from one that was found but could not be opened. In
  // the second case the platform's own text is passed on unchanged.
  EXPECT_EQ(refused.error().kind, CaptureErrorKind::stream);
  EXPECT_EQ(refused.error().message, "Access denied");
  EXPECT_EQ(input.open_streams(), 0);
}

TEST(AudioRecorder, AsksForFragmentsAtThePaceItsReaderTakesThem) {
  // A dictation ends at the key's release and wants its last audio soon; a recording's mixer
  // takes what came every turn, so smaller fragments would only wake the sound server.
  FakeAudioInput input;
  FakeSystemAudio system;
  {
    auto dictation = AudioRecorder::start_mic_only(input, std::nullopt);
    ASSERT_TRUE(dictation) << dictation.error().message;
  }
  {
    auto meeting = AudioRecorder::start({input, system, real_clock()}, std::nullopt, SystemSound::record);
    ASSERT_TRUE(meeting) << meeting.error().message;
  }
  // The fake keeps one list for all the streams opened on it, so the two recorders show up in the
  // order they were started.
  EXPECT_EQ(input.fragments(), (std::vector<std::chrono::milliseconds>{kDictationFragment, kMixPeriod}));
}

TEST(AudioRecorderMeeting, TheMicrophoneAloneWakesLessWhileNobodyWatchesAndIsDrainedAtTheStop) {
  // Long fragments and mixer turns while the window is hidden, short ones while it is seen.
  // With the system sound the turn stays short (a source quiet for 300 ms counts as gone).
  FakeAudioInput input;
  FakeSystemAudio system;
  // The recorder may ask for this from its own thread, hence the atomic. It is declared before the
  // recorders because the callback holds a reference to it.
  std::atomic<bool> seen = false;
  const AudioSources sources{input, system, real_clock(), [&] { return seen.load(); }};
  const auto asked = [&](std::vector<std::chrono::milliseconds> wanted, AudioRecorder::Started& started) {
    // Batches are taken and dropped during the wait, so the recorder is read as it would be in
    // use, and each attempt gives it up to 50 ms to react.
    return testing::wait_until(
        "the fragments asked for", [&] { return input.fragments() == wanted; },
        [&] { (void)started.batches.recv_for(50ms); });
  };
  {
    auto meeting = AudioRecorder::start(sources, std::nullopt, SystemSound::skip);
    ASSERT_TRUE(meeting) << meeting.error().message;
    // The stream is opened with the short fragment even though the window is hidden; the long one
    // is asked for only once the recorder is running.
    EXPECT_TRUE(asked({kMixPeriod, kUnwatchedPeriod}, *meeting));
    seen = true;
    EXPECT_TRUE(asked({kMixPeriod, kUnwatchedPeriod, kMixPeriod}, *meeting));
    // Changing the fragment must not drain the stream. The one drain belongs to the stop, when the
    // block ends and the recorder is destroyed.
    EXPECT_EQ(input.drains(), 0);
  }
  EXPECT_EQ(input.drains(), 1);

  seen = false;
  auto with_system = AudioRecorder::start(sources, std::nullopt, SystemSound::record);
  ASSERT_TRUE(with_system) << with_system.error().message;
  ASSERT_TRUE(with_system->recorder.records_system_sound());
  // Several turns of the mixer: each sends a batch.
  for (int turn = 0; turn < 5; ++turn) ASSERT_EQ(with_system->batches.recv_for(10s).status, RecvStatus::value);
  // The first three entries are left from the recording before. The new one adds only its opening
  // request, although the window is hidden again; the five batches gave the mixer the turns in
  // which it would have asked for more.
  EXPECT_EQ(input.fragments(),
            (std::vector<std::chrono::milliseconds>{kMixPeriod, kUnwatchedPeriod, kMixPeriod, kMixPeriod}));
}

// Collects a meeting recorder's output for about `duration`.
std::size_t frames_recorded(AudioRecorder::Started& started, std::chrono::milliseconds duration) {
  // The last wait can run up to 50 ms past the deadline, so a caller who needs a tight bound
  // should measure the time itself instead of relying on `duration`.
  std::size_t samples = 0;
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    auto batch = started.batches.recv_for(50ms);
    if (batch.status == RecvStatus::value) samples += batch.value->size();
  }
  return samples / 2;
}

TEST(AudioRecorderMeeting, MixesMicrophoneAndSystemSoundInRealTime) {
  FakeAudioInput input;
  input.set_inputs({device("m", "Mic", FakeSignal::tone(44100, 1))});
  FakeSystemAudio system(FakeSignal::tone(48000, 2, 300.0));
  LogCapture logs;
  // Taken before the start, so that `elapsed` covers all the time in which audio could have been
  // captured and the upper bound holds on a slow machine.
  const auto begin = std::chrono::steady_clock::now();
  auto started = AudioRecorder::start({input, system, real_clock()}, std::nullopt, SystemSound::record);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->recorder.records_system_sound());
  EXPECT_EQ(started->recorder.sample_rate(), 48000u);
  EXPECT_EQ(started->recorder.channels(), 2);
  const auto frames = frames_recorded(*started, 1000ms);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // Never more audio than time passed (no silence inserted), and nothing much held back.
  EXPECT_LE(frames, static_cast<std::size_t>(elapsed * 48000 * 1.02));
  // The 0.3 s allows for starting up and for audio still on its way. For 1.05 s elapsed, between
  // 36000 and 51408 frames pass.
  EXPECT_GE(frames, static_cast<std::size_t>((elapsed - 0.3) * 48000));
  EXPECT_TRUE(logs.contains("[AUDIO] Mic: 44100Hz, 1ch (target: 48000Hz, 2ch)"));
  EXPECT_TRUE(logs.contains("[screen_capture] system audio capture started (48 kHz, 2ch)"));
  { auto stopped = std::move(started->recorder); }
  // The recorder is moved out and destroyed while `started` keeps the channel. Both streams are
  // closed by the time its destructor returns, so the counts are read without waiting.
  EXPECT_EQ(input.open_streams(), 0);
  EXPECT_EQ(system.open_streams(), 0);
  EXPECT_TRUE(logs.contains("[screen_capture] system audio capture stopped"));
}

TEST(AudioRecorderMeeting, GoesOnWithTheMicrophoneWhenSystemSoundFailsOrStops) {
  FakeAudioInput input;
  FakeSystemAudio system;
  system.fail_open("No default output device");
  LogCapture logs;
  {
    auto started = AudioRecorder::start({input, system, real_clock()}, std::nullopt, SystemSound::record);
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->recorder.records_system_sound());
    EXPECT_TRUE(logs.contains("[AUDIO] System audio capture unavailable — mic only. Reason: No default output device"));
    EXPECT_GT(frames_recorded(*started, 300ms), 0u);
  }
  {
    // The system sound delivers 100 ms and is then lost: the microphone carries on alone.
    system.fail_open(std::nullopt);
    // At 48 kHz the 4800 frames are the 100 ms after which the fake reports the device lost. The
    // refusal set for the first block had to be cleared first, since the fake is shared.
    system.set_signal(FakeSignal::silence(48000, 2), FakeFeed{{480}, true, 4800, true, 0});
    auto started = AudioRecorder::start({input, system, real_clock()}, std::nullopt, SystemSound::record);
    ASSERT_TRUE(started);
    // About 0.1 s is mixed before the loss, then the mixer holds the microphone until the lost
    // source has been quiet for 300 ms, and sends what it held. A mixer that kept waiting would
    // deliver only about 4800 frames here, far below the 24000 asked for.
    EXPECT_GT(frames_recorded(*started, 900ms), 48000u * 5 / 10);
    EXPECT_TRUE(logs.contains("[screen_capture] stream stopped with error: device lost"));
  }
  {
    auto started = AudioRecorder::start({input, system, real_clock()}, std::nullopt, SystemSound::skip);
    ASSERT_TRUE(started);
    EXPECT_TRUE(logs.contains("[AUDIO] System audio capture disabled (setting off)"));
    // Checked while the recorder is still running: with the setting off, the system sound is not
    // opened at all.
    EXPECT_EQ(system.open_streams(), 0);
  }
}

TEST(AudioRecorderMeeting, MonoMicrophoneAloneIsDuplicatedAndHalved) {
  FakeAudioInput input;
  input.set_inputs({device("m", "Mic", FakeSignal::constant(48000, 1, 0.5f))});
  FakeSystemAudio system;
  auto started = AudioRecorder::start({input, system, real_clock()}, std::nullopt, SystemSound::skip);
  ASSERT_TRUE(started);
  auto batch = started->batches.recv_for(2s);
  ASSERT_EQ(batch.status, RecvStatus::value);
  ASSERT_FALSE(batch.value->empty());
  // A batch never ends in the middle of a stereo frame.
  EXPECT_EQ(batch.value->size() % 2, 0u);
  // The device already runs at 48 kHz, so nothing is interpolated, and 0.5 halved is exactly 0.25
  // in binary. That is why the comparison can be exact.
  for (float s : *batch.value) ASSERT_EQ(s, 0.25f);
}

}  // namespace
}  // namespace parlix::audio

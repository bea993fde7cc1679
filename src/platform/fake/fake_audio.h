#pragma once
// Audio fakes for tests and the test host: devices that "hear" a generated tone, silence or a
// WAV file, at any rate and channel count, delivered from a feeder thread in batches that can be
// late, odd-sized or stop with a lost device. Written against audio_input.h and system_audio.h.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/audio_input.h"
#include "platform/system_audio.h"

namespace parlix::platform::fake {

// An endless interleaved float signal; each copy keeps its own position.
class FakeSignal {
 public:
  static FakeSignal tone(std::uint32_t rate, std::uint16_t channels, double frequency = 440.0, float amplitude = 0.5f);
  static FakeSignal silence(std::uint32_t rate, std::uint16_t channels);
  static FakeSignal constant(std::uint32_t rate, std::uint16_t channels, float value);
  // The file's samples once, then silence.
  static std::expected<FakeSignal, std::string> wav(const std::filesystem::path& path);

  std::uint32_t rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }
  std::vector<float> next(std::size_t frames);

 private:
  std::uint32_t rate_ = 48000;
  std::uint16_t channels_ = 1;
  double frequency_ = 0.0;
  float amplitude_ = 0.0f;
  std::uint64_t position_ = 0;  // frames produced so far
  std::shared_ptr<const std::vector<float>> recorded_;
};

// How a fake stream hands out its signal.
struct FakeFeed {
  std::vector<std::size_t> batch_frames{480};  // cycled through; odd sizes allowed
  bool real_time = true;                       // sleep each batch's duration before the next
  std::optional<std::uint64_t> frame_limit;    // deliver this many frames, then stop
  bool lose_device_at_limit = false;           // and then report "device lost"
  std::size_t stray_bytes = 0;                 // bytes appended to each buffer past the last sample
};

// Holds a full-speed stream back until its consumer has caught up: called before each batch
// with the frames handed out so far; false ends the stream.
using FakePace = std::function<bool(std::uint64_t delivered, const std::stop_token&)>;

// What the streams of one input were asked, shared with them.
struct FakeStreamLog {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> fragments;
  int drains = 0;
};

struct FakeDevice {
  AudioDeviceInfo info;
  FakeSignal signal = FakeSignal::tone(48000, 1);
  SampleFormat format = SampleFormat::f32;
  FakeFeed feed;
};

class FakeAudioInput final : public AudioInput {
 public:
  FakeAudioInput();  // one tone microphone "Fake Microphone" (48 kHz mono), the default

  // Set-up, for tests; may be called while streams run (they keep what they opened).
  void set_inputs(std::vector<FakeDevice> devices, std::optional<std::size_t> default_index = 0);
  void set_outputs(std::vector<AudioDeviceInfo> devices);
  void fail_listing(std::optional<std::string> error);
  void fail_open(std::optional<std::string> error);

  int open_streams() const { return *live_; }
  // Every fragment the streams asked for, at their opening and later, in order.
  std::vector<std::chrono::milliseconds> fragments() const;
  // How often streams were drained.
  int drains() const;
  // Frames handed to data callbacks so far, over all streams.
  std::uint64_t frames_delivered() const { return *delivered_; }
  // Real-time streams deliver this many more frames at once, as if that much time had passed:
  // open ones at once, one opened later at its start.
  void fast_forward(std::uint64_t frames) { *ahead_ += frames; }
  // Full-speed (not real-time) streams opened from now on wait on `pace`; unset, they never wait.
  void set_pace(FakePace pace);

  std::expected<std::vector<AudioDeviceInfo>, std::string> list_inputs() override;
  std::expected<std::vector<AudioDeviceInfo>, std::string> list_outputs() override;
  std::optional<AudioDeviceInfo> default_input() override;
  std::expected<InputConfig, std::string> default_config(const AudioDeviceInfo& device) override;
  std::expected<std::unique_ptr<CaptureStream>, std::string> open(const AudioDeviceInfo& device,
                                                                  const InputConfig& config, DataCallback on_data,
                                                                  ErrorCallback on_error) override;

 private:
  mutable std::mutex mutex_;
  std::vector<FakeDevice> inputs_;
  std::optional<std::size_t> default_index_;
  std::vector<AudioDeviceInfo> outputs_;
  std::optional<std::string> listing_error_;
  std::optional<std::string> open_error_;
  FakePace pace_;
  std::shared_ptr<FakeStreamLog> log_ = std::make_shared<FakeStreamLog>();
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> delivered_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> ahead_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

class FakeSystemAudio final : public SystemAudio {
 public:
  // Delivers `signal` as it is: give it the contract's 48 kHz stereo.
  explicit FakeSystemAudio(FakeSignal signal = FakeSignal::silence(kSystemAudioRate, kSystemAudioChannels),
                           FakeFeed feed = {});

  void set_signal(FakeSignal signal, FakeFeed feed = {});
  void fail_open(std::optional<std::string> error);
  int open_streams() const { return *live_; }

  std::expected<std::unique_ptr<CaptureStream>, std::string> open(DataCallback on_data,
                                                                  ErrorCallback on_error) override;

 private:
  mutable std::mutex mutex_;
  FakeSignal signal_;
  FakeFeed feed_;
  std::optional<std::string> open_error_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace parlix::platform::fake

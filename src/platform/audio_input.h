#pragma once
// Audio input devices and capture streams.
//
// Contract:
// - list_inputs lists the capture devices a person would call a microphone (never the monitors
//   of outputs), list_outputs the playback devices, each in the audio system's own order. An
//   empty name means the system had none to give.
// - default_input is the system's default microphone, or nullopt when there is none (or only
//   a monitor of an output).
// - open starts capturing at once. The data callback runs on the audio system's own thread,
//   one call at a time per stream, with interleaved samples in the stream's format; it must
//   only convert and hand the data on. The error callback runs on the same thread; after it,
//   capture may stop or carry on as far as the device allows.
// - Destroying a CaptureStream stops capture; once the destructor returns no callback of that
//   stream runs any more and the audio system holds no stream of it. What the system had
//   captured and not yet delivered is dropped with it: drain first to keep it.
// - set_fragment and drain are called from one thread at a time, never from a callback.
// - Calls other than the callbacks may come from any thread. "Failed" results carry the audio
//   system's error text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::platform {

enum class SampleFormat { s16, u16, f32, other };

// One buffer of interleaved samples as the audio system delivered it.
struct SampleBuffer {
  SampleFormat format = SampleFormat::f32;
  std::span<const std::byte> bytes;
};

struct AudioDeviceInfo {
  std::string key;   // the backend's own name for the device, used to open it
  std::string name;  // what a person reads; empty when the system gave none
};

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
  // The most audio one delivery holds (the system may round it): how long the newest samples
  // wait before the reader has them. Shorter wakes the audio system more often.
  std::chrono::milliseconds fragment = std::chrono::milliseconds(50);
};

// The longest a stop waits in drain for the audio system to hand over what it holds (a server
// that does not answer); it hands it over within about one fragment.
inline constexpr auto kDrainLimit = std::chrono::seconds(2);

using DataCallback = std::function<void(const SampleBuffer&)>;
using ErrorCallback = std::function<void(std::string_view message)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // From now on deliveries hold at most `fragment` (as InputConfig::fragment); returns at once,
  // the audio system follows within about the fragment it had.
  virtual void set_fragment(std::chrono::milliseconds fragment) = 0;
  // Delivers, through the data callback, what the audio system captured up to this call and
  // had not delivered yet, then returns; after `limit` at the latest (a server that does not
  // answer), and at once on a stream that failed.
  virtual void drain(std::chrono::milliseconds limit) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;

  virtual std::expected<std::vector<AudioDeviceInfo>, std::string> list_inputs() = 0;
  virtual std::expected<std::vector<AudioDeviceInfo>, std::string> list_outputs() = 0;
  virtual std::optional<AudioDeviceInfo> default_input() = 0;
  // The device's own rate and channel count, and the sample format open() will deliver.
  virtual std::expected<InputConfig, std::string> default_config(const AudioDeviceInfo& device) = 0;
  virtual std::expected<std::unique_ptr<CaptureStream>, std::string> open(const AudioDeviceInfo& device,
                                                                          const InputConfig& config,
                                                                          DataCallback on_data,
                                                                          ErrorCallback on_error) = 0;
};

}  // namespace parlix::platform

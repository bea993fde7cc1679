#pragma once
// Microphone capture, resampling and mixing.
//
// Meeting mode (AudioRecorder::start): the microphone, and when asked the computer's own sound,
// mixed every 100 ms on a mixer thread into 48 kHz interleaved stereo batches. Push-to-talk
// (AudioRecorder::start_mic_only): mono batches at the microphone's own rate, sent straight from
// the audio callback. Batches arrive on an unbounded channel, so no producer ever blocks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json.h"
#include "platform/audio_input.h"
#include "platform/system_audio.h"

namespace parlix::audio {

inline constexpr std::uint32_t kMeetingRate = 48000;
inline constexpr std::uint16_t kMeetingChannels = 2;
inline constexpr auto kMixPeriod = std::chrono::milliseconds(100);
// The microphone's fragment and the mixer's turn while nobody watches a recording of the
// microphone alone (its level is not on screen): the sound server and the mixer wake twice a
// second instead of ten times. A stop first drains what the server holds, so it loses nothing.
inline constexpr auto kUnwatchedPeriod = std::chrono::milliseconds(500);
// What the microphone delivers at a time in a dictation: its level moves at this pace, and the
// drain at the key's release waits about this long at most for the server's last audio.
inline constexpr auto kDictationFragment = std::chrono::milliseconds(50);
// A source silent for this long is taken as gone, and the other is mixed alone.
inline constexpr auto kSourceTimeout = std::chrono::milliseconds(300);
// One source may run ahead of the other by at most this much before it is mixed alone.
inline constexpr auto kMaxCarry = std::chrono::seconds(1);

struct AudioDevice {
  std::string id;  // "input_N" or "output_N", N the index among devices of that direction
  std::string name;
  bool is_input = false;
};

// {"id", "name", "is_input"} in that order.
json::Json to_json(const AudioDevice& device);

// Inputs first, then outputs. A half that cannot be enumerated is left empty.
std::vector<AudioDevice> list_devices(platform::AudioInput& input);

// N of "input_N" (decimal, an optional leading "+"); nullopt for anything else.
std::optional<std::size_t> parse_input_index(std::string_view id);

// 32-bit floats from one callback buffer; an unknown format gives nothing.
std::vector<float> sample_to_f32(const platform::SampleBuffer& buffer);

// Each frame averaged into one sample; a trailing partial frame is summed and divided by the
// full channel count. Fewer than two channels: the samples as they are.
std::vector<float> to_mono(std::span<const float> samples, std::uint16_t channels);

// Mono by averaging, linear interpolation to the target rate (each batch by itself), then
// every sample written twice.
std::vector<float> resample_and_stereoise(std::span<const float> samples, std::uint32_t source_rate,
                                          std::uint16_t channels, std::uint32_t target_rate);

// Element-wise (a + b) * 0.5, a missing element counting as 0; either side alone is halved.
std::vector<float> mix_stereo(std::span<const float> a, std::span<const float> b);

// Mixes the microphone (already 48 kHz stereo) with the system sound, frame against frame.
// Frames one side holds beyond the other are carried over to the next turn, so the mix keeps
// real time; a side that has delivered nothing for kSourceTimeout, or runs more than kMaxCarry
// ahead, is mixed with silence instead.
class StereoMixer {
 public:
  enum class System { absent, present };
  StereoMixer(System system, Clock::steady_point start);

  std::vector<float> turn(std::span<const float> mic, std::span<const float> system, Clock::steady_point now);
  // Everything still held, the shorter side padded with silence; for the end of a recording.
  std::vector<float> flush();

 private:
  System system_;
  std::vector<float> mic_;
  std::vector<float> sys_;
  Clock::steady_point mic_seen_;
  Clock::steady_point sys_seen_;
};

enum class CaptureErrorKind { no_device, device_config, stream };
// Stable short code: "no_device", "device_config", "stream".
const char* code(CaptureErrorKind kind);

struct CaptureError {
  CaptureErrorKind kind;
  std::string message;  // "No microphone found", or the audio system's text
};

enum class SystemSound { skip, record };

// Whether someone follows the recording as it goes (the window with its level meter can be
// seen); called from the mixer thread every turn, so it must be quick and thread-safe.
using Watched = std::function<bool()>;

// What a recorder captures from; all must outlive the recorder.
struct AudioSources {
  platform::AudioInput& input;
  platform::SystemAudio& system;
  Clock& clock;
  Watched watched = {};  // empty: always watched
};

class AudioRecorder {
 public:
  using Batch = std::vector<float>;
  struct Started;

  // The input device at the index of an "input_N" id; every other case (no id, another form,
  // an index past the end) the default input device, which may be absent.
  static std::optional<platform::AudioDeviceInfo> resolve_input_device(platform::AudioInput& input,
                                                                       std::optional<std::string_view> device_id);

  // Meeting mode: 48000 Hz stereo batches every 100 ms, or every kUnwatchedPeriod while the
  // microphone is recorded alone and nobody watches. A system-sound failure is logged and the
  // recording goes on with the microphone alone.
  static std::expected<Started, CaptureError> start(const AudioSources& sources,
                                                    std::optional<std::string_view> device_id, SystemSound system);

  // Push-to-talk: mono batches at the device's rate, straight from the audio callback.
  static std::expected<Started, CaptureError> start_mic_only(platform::AudioInput& input,
                                                             std::optional<std::string_view> device_id);

  AudioRecorder(AudioRecorder&&) noexcept;
  AudioRecorder& operator=(AudioRecorder&&) noexcept;
  // Drains the microphone (what the sound server captured until now is delivered) and stops it,
  // then the system sound, then the mixer, which first sends what the sources delivered and was
  // not mixed yet; no batch is sent afterwards, and the batch channel closes.
  ~AudioRecorder();

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  bool records_system_sound() const;

 private:
  struct Running;
  AudioRecorder(std::unique_ptr<Running> running, std::uint32_t rate, std::uint16_t channels);

  std::unique_ptr<Running> running_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

// The first error a capture stream reported (the device went away, the sound server ended),
// written on the audio system's thread and read by whoever runs the recording.
class StreamFault {
 public:
  void set(std::string_view message);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> message_;
};

struct AudioRecorder::Started {
  AudioRecorder recorder;
  Receiver<Batch> batches;
  std::shared_ptr<StreamFault> mic_fault = std::make_shared<StreamFault>();
};

}  // namespace parlix::audio

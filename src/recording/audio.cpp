/*
 * Captures sound and sends it as float batches over a channel. In a meeting the audio callback and
 * a receiver thread only append to locked buffers; a mixer thread empties both each period, brings
 * the microphone to 48 kHz stereo, pairs it with the system sound and sends the mix. A dictation
 * has no threads of its own: the callback converts, averages to mono and sends. Running owns the
 * streams and threads, and its destructor ends them in the order the data flows, so the last sound
 * still reaches the channel.
 */
#include "recording/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/try.h"
#include "recording/screen_capture.h"

namespace parlix::audio {

namespace {

constexpr std::string_view kInputPrefix = "input_";

// Cuts off a fraction of a frame; one second gives 48000. A stereo buffer holds twice as many
// samples as this.
std::size_t frames_of(std::chrono::nanoseconds d) {
  return static_cast<std::size_t>(kMeetingRate * std::chrono::duration<double>(d).count());
}

// Here n counts samples, not frames, and is capped at the size, so too large a value empties the
// vector.
void erase_front(std::vector<float>& v, std::size_t n) {
  v.erase(v.begin(), v.begin() + static_cast<long>(std::min(n, v.size())));
}

}  // namespace

json::Json to_json(const AudioDevice& device) {
  json::Json j = json::Json::object();
  j["id"] = device.id;
  j["name"] = device.name;
  j["is_input"] = device.is_input;
  return j;
}

std::vector<AudioDevice> list_devices(platform::AudioInput& input) {
  std::vector<AudioDevice> out;
  // The id carries the list position from 0, the fallback name counts from 1: an unnamed first
  // input becomes "input_0", "Microphone 1". An id therefore means the same device only while the
  // order of the list stays the same.
  auto add = [&](const auto& listed, std::string_view id_prefix, std::string_view fallback, bool is_input) {
    if (!listed) return;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const auto& name = (*listed)[i].name;
      out.push_back(
          {fmt::format("{}{}", id_prefix, i), name.empty() ? fmt::format("{} {}", fallback, i + 1) : name, is_input});
    }
  };
  add(input.list_inputs(), "input_", "Microphone", true);
  add(input.list_outputs(), "output_", "Output", false);
  return out;
}

std::optional<std::size_t> parse_input_index(std::string_view id) {
  // An output's id stops here, so it can never select a microphone.
  if (!id.starts_with(kInputPrefix)) return std::nullopt;
  return text::parse_unsigned(id.substr(kInputPrefix.size()), SIZE_MAX);
}

std::vector<float> sample_to_f32(const platform::SampleBuffer& buffer) {
  const auto& bytes = buffer.bytes;
  std::vector<float> out;
  switch (buffer.format) {
    case platform::SampleFormat::s16: {
      // The division drops an incomplete last sample: 5 bytes give 2 values.
      out.resize(bytes.size() / 2);
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t v;
        // Copied rather than read through a cast pointer, because the bytes need not be aligned
        // for a 16-bit type.
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        // The lowest value, -32768, lands a hair below -1.0; 32767 gives exactly 1.0.
        out[i] = static_cast<float>(v) / 32767.0f;
      }
      break;
    }
    case platform::SampleFormat::u16: {
      out.resize(bytes.size() / 2);
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        // Moves the unsigned range onto -1 to 1: 0 gives -1, 65535 gives 1, and the middle, 32768,
        // comes out just above 0.
        out[i] = static_cast<float>(v) / 65535.0f * 2.0f - 1.0f;
      }
      break;
    }
    case platform::SampleFormat::f32:
      out.resize(bytes.size() / 4);
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
      break;
    case platform::SampleFormat::other: break;
  }
  return out;
}

std::vector<float> to_mono(std::span<const float> samples, std::uint16_t channels) {
  if (channels < 2) return {samples.begin(), samples.end()};
  std::vector<float> mono;
  // Rounded up to make room for a trailing partial frame: 5 samples of 2 channels reserve 3.
  mono.reserve((samples.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    float sum = 0.0f;
    // The inner bound keeps a partial last frame from reading past the end: 0.2, 0.4, 0.6 in two
    // channels give 0.3 and 0.3.
    for (std::size_t c = i; c < std::min(i + channels, samples.size()); ++c) sum += samples[c];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

std::vector<float> resample_and_stereoise(std::span<const float> samples, std::uint32_t source_rate,
                                          std::uint16_t channels, std::uint32_t target_rate) {
  // A source rate of 0 would make the ratio below infinite and the length meaningless.
  if (samples.empty() || source_rate == 0) return {};
  std::vector<float> mono = to_mono(samples, channels);
  if (source_rate != target_rate) {
    const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
    // The length follows the ratio, rounded to the nearest frame: 441 frames at 44100 Hz become
    // 480 at 48000 Hz.
    const auto n = static_cast<std::size_t>(std::llround(static_cast<double>(mono.size()) * ratio));
    std::vector<float> resampled(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Goes from the output index back to a position in the source. From 24000 to 48000 Hz the
      // ratio is 2, so output 3 sits at 1.5, halfway between source samples 1 and 2.
      const double p = static_cast<double>(i) / ratio;
      const auto k = static_cast<std::size_t>(std::floor(p));
      const float a = k < mono.size() ? mono[k] : 0.0f;
      // The last sample has no right neighbour and is held, since blending towards 0 would put a
      // dip at the end of the batch.
      const float b = k + 1 < mono.size() ? mono[k + 1] : a;
      resampled[i] = a + (b - a) * static_cast<float>(p - static_cast<double>(k));
    }
    mono.swap(resampled);
  }
  std::vector<float> stereo(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  return stereo;
}

std::vector<float> mix_stereo(std::span<const float> a, std::span<const float> b) {
  std::vector<float> out(std::max(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float x = i < a.size() ? a[i] : 0.0f;
    const float y = i < b.size() ? b[i] : 0.0f;
    // Halving keeps the sum of two full-scale signals within -1 to 1, so no clipping is needed:
    // 0.8 and 0.6 give 0.7.
    out[i] = (x + y) * 0.5f;
  }
  return out;
}

// Both sides count as heard at the start, so a source that is slow to deliver has the full
// kSourceTimeout before it is taken as gone.
StereoMixer::StereoMixer(System system, Clock::steady_point start)
    : system_(system), mic_seen_(start), sys_seen_(start) {}

std::vector<float> StereoMixer::turn(std::span<const float> mic, std::span<const float> system,
                                     Clock::steady_point now) {
  // Only a delivery with samples renews a side's time; an empty one lets its timeout run on.
  if (!mic.empty()) mic_seen_ = now;
  if (!system.empty()) sys_seen_ = now;
  mic_.insert(mic_.end(), mic.begin(), mic.end());
  sys_.insert(sys_.end(), system.begin(), system.end());

  // The buffers hold interleaved stereo, so two samples make one frame; taking whole frames keeps
  // left and right from swapping.
  const std::size_t mic_frames = mic_.size() / 2;
  const std::size_t sys_frames = sys_.size() / 2;
  std::size_t frames = std::min(mic_frames, sys_frames);
  const std::size_t longest = std::max(mic_frames, sys_frames);
  // With no system sound, or once either side has timed out, there is nothing to wait for and
  // everything held goes out in this turn.
  const bool alone =
      system_ == System::absent || now - mic_seen_ >= kSourceTimeout || now - sys_seen_ >= kSourceTimeout;
  if (alone) {
    frames = longest;
  } else if (longest - frames > frames_of(kMaxCarry)) {
    // Leaves exactly kMaxCarry of the longer side behind. With 60000 microphone and 5000 system
    // frames the lead is 55000, over 48000, so 12000 frames go out, the last 7000 of them against
    // silence, and 48000 microphone frames stay.
    frames = longest - frames_of(kMaxCarry);
  }
  if (frames == 0) return {};

  // Each side gives at most what it holds; mix_stereo fills the shorter one with zeros.
  const std::size_t take_mic = std::min(frames, mic_frames) * 2;
  const std::size_t take_sys = std::min(frames, sys_frames) * 2;
  // The spans point into the buffers, so the mix must be made before the erasing below.
  auto out = mix_stereo(std::span(mic_).first(take_mic), std::span(sys_).first(take_sys));
  erase_front(mic_, take_mic);
  erase_front(sys_, take_sys);
  return out;
}

std::vector<float> StereoMixer::flush() {
  auto out = mix_stereo(mic_, sys_);
  mic_.clear();
  sys_.clear();
  return out;
}

void StreamFault::set(std::string_view message) {
  std::lock_guard lock(mutex_);
  if (!message_) message_ = std::string(message);
}

// Returns a copy, so the caller needs no lock to go on reading it.
std::optional<std::string> StreamFault::get() const {
  std::lock_guard lock(mutex_);
  return message_;
}

const char* code(CaptureErrorKind kind) {
  switch (kind) {
    case CaptureErrorKind::no_device: return "no_device";
    case CaptureErrorKind::device_config: return "device_config";
    case CaptureErrorKind::stream: return "stream";
  }
  return "other";
}

namespace {

// A sample buffer filled by one thread and emptied by another; each append holds the lock once.
struct SharedSamples {
  std::mutex mutex;
  std::vector<float> samples;

  void append(std::span<const float> more) {
    std::lock_guard lock(mutex);
    samples.insert(samples.end(), more.begin(), more.end());
  }
  // Swaps the whole buffer out, so the lock is held only briefly however much was collected, and
  // the audio callback does not wait for the mixing.
  std::vector<float> take() {
    std::vector<float> out;
    std::lock_guard lock(mutex);
    out.swap(samples);
    return out;
  }
};

platform::InputConfig with_fragment(platform::InputConfig config, std::chrono::milliseconds fragment) {
  config.fragment = fragment;
  return config;
}

void log_stream_error(std::string_view message) { log::line("AUDIO", "Mic stream error: {}", message); }

struct OpenedDevice {
  platform::AudioDeviceInfo device;
  platform::InputConfig config;
};

// Keeps the two failures apart by kind: no device at all, or a device whose configuration cannot
// be read.
std::expected<OpenedDevice, CaptureError> device_and_config(platform::AudioInput& input,
                                                            std::optional<std::string_view> device_id) {
  auto device = AudioRecorder::resolve_input_device(input, device_id);
  if (!device) return std::unexpected(CaptureError{CaptureErrorKind::no_device, "No microphone found"});
  auto config = input.default_config(*device);
  if (!config) return std::unexpected(CaptureError{CaptureErrorKind::device_config, config.error()});
  return OpenedDevice{std::move(*device), *config};
}

}  // namespace

// Lives on the heap behind a unique_ptr, so its address stays the same when the AudioRecorder is
// moved; the mixer thread relies on that through its raw pointer.
struct AudioRecorder::Running {
  // The mixer changes the microphone's fragment while a stop may close it.
  std::mutex mic_mutex;
  std::unique_ptr<platform::CaptureStream> mic;  // guarded by mic_mutex
  // Empty when the system sound was not wanted or could not be started.
  std::optional<screen_capture::SystemAudioStream> system;
  std::jthread receiver;
  std::jthread mixer;

  void pace_mic(std::chrono::milliseconds fragment) {
    std::lock_guard lock(mic_mutex);
    // A stop may have closed the microphone already while the mixer is still running.
    if (mic) mic->set_fragment(fragment);
  }

  ~Running() {
    // Microphone first: what the server still holds of it is delivered, then its callback goes.
    // Then the system sound, whose closed channel ends the receiver thread once it has passed on
    // every chunk; the mixer last, so its final turn holds all the sources delivered.
    {
      // Held through the drain, so a change of pace from the mixer waits and then finds no
      // microphone. The data callback does not take this lock and can go on delivering meanwhile.
      std::lock_guard lock(mic_mutex);
      if (mic) mic->drain(platform::kDrainLimit);
      mic.reset();
    }
    system.reset();
    // Not joinable without system sound; a dictation has neither thread.
    if (receiver.joinable()) receiver.join();
    mixer.request_stop();
    if (mixer.joinable()) mixer.join();
  }
};

AudioRecorder::AudioRecorder(std::unique_ptr<Running> running, std::uint32_t rate, std::uint16_t channels)
    : running_(std::move(running)), sample_rate_(rate), channels_(channels) {}
// Defaulted here, where Running is a complete type, as the unique_ptr needs to delete it.
// Assigning over an active recorder stops that one first through Running's destructor.
AudioRecorder::AudioRecorder(AudioRecorder&&) noexcept = default;
AudioRecorder& AudioRecorder::operator=(AudioRecorder&&) noexcept = default;
AudioRecorder::~AudioRecorder() = default;

// A recorder that has been moved from holds no Running and answers false.
bool AudioRecorder::records_system_sound() const { return running_ && running_->system.has_value(); }

std::optional<platform::AudioDeviceInfo> AudioRecorder::resolve_input_device(
    platform::AudioInput& input, std::optional<std::string_view> device_id) {
  if (device_id) {
    if (auto index = parse_input_index(*device_id)) {
      auto inputs = input.list_inputs();
      if (inputs && *index < inputs->size()) return (*inputs)[*index];
    }
  }
  return input.default_input();
}

std::expected<AudioRecorder::Started, CaptureError> AudioRecorder::start(const AudioSources& sources,
                                                                         std::optional<std::string_view> device_id,
                                                                         SystemSound system) {
  auto [batch_sender, batch_receiver] = channel<Batch>();
  auto opened = TRY(device_and_config(sources.input, device_id));
  // The mixer takes what has come every turn; smaller fragments would only wake the server more.
  const platform::InputConfig config = with_fragment(opened.config, kMixPeriod);
  log::line("AUDIO", "Mic: {}Hz, {}ch (target: {}Hz, {}ch)", config.sample_rate, config.channels, kMeetingRate,
            kMeetingChannels);

  auto running = std::make_unique<Running>();
  // Shared by the callback and the mixer thread, so the buffer lasts until the later of them is
  // done.
  auto mic_samples = std::make_shared<SharedSamples>();
  auto on_data = [mic_samples](const platform::SampleBuffer& buffer) {
    const auto samples = sample_to_f32(buffer);
    if (!samples.empty()) mic_samples->append(samples);
  };
  // Also handed out in Started, so the error can still be read after the recorder is gone.
  auto fault = std::make_shared<StreamFault>();
  auto on_error = [fault](std::string_view message) {
    log_stream_error(message);
    fault->set(message);
  };
  auto mic = sources.input.open(opened.device, config, std::move(on_data), std::move(on_error));
  if (!mic) return std::unexpected(CaptureError{CaptureErrorKind::stream, mic.error()});
  running->mic = std::move(*mic);

  auto system_samples = std::make_shared<SharedSamples>();
  if (system == SystemSound::skip) {
    log::line("AUDIO", "System audio capture disabled (setting off)");
  } else if (auto started = screen_capture::SystemAudioStream::start(sources.system); !started) {
    log::line("AUDIO", "System audio capture unavailable — mic only. Reason: {}", started.error());
  } else {
    running->system.emplace(std::move(started->stream));
    // Appends the chunks unchanged, as the system sound already arrives in the meeting's rate and
    // channel count. The loop ends when the stream's channel closes.
    running->receiver = std::jthread([chunks = std::move(started->chunks), system_samples]() mutable {
      while (auto chunk = chunks.recv()) system_samples->append(*chunk);
    });
  }

  // Goes by what actually started, not by what was asked for: after a failed start the mixer must
  // not wait for a second source.
  const auto presence = running->system ? StereoMixer::System::present : StereoMixer::System::absent;
  // With the system sound the mixer's turn stays short: a source silent for kSourceTimeout is
  // mixed as gone.
  const Watched watched = presence == StereoMixer::System::absent ? sources.watched : Watched{};
  // The raw pointer is valid for the thread's whole life because Running's destructor joins it.
  // The thread owns the only sender, so its end closes the batch channel.
  running->mixer = std::jthread([sender = std::move(batch_sender), mic_samples, system_samples, config, presence,
                                 &clock = sources.clock, watched, self = running.get()](std::stop_token stop) mutable {
    StereoMixer mixer(presence, clock.now());
    auto mix_turn = [&] {
      const auto mic_batch = mic_samples->take();
      const auto system_batch = system_samples->take();
      const auto mic48 = resample_and_stereoise(mic_batch, config.sample_rate, config.channels, kMeetingRate);
      auto mixed = mixer.turn(mic48, system_batch, clock.now());
      // An empty mix is not sent and counts as success; a failed send gives false and ends the
      // thread.
      return mixed.empty() || sender.send(std::move(mixed));
    };
    auto period = kMixPeriod;
    // The wait ends early with false on a stop, which leads to the final turn below.
    while (clock.sleep_for(period, stop)) {
      if (watched) {
        const auto wanted = watched() ? kMixPeriod : kUnwatchedPeriod;
        // Told only on a change, not every turn. The watcher is asked once per turn, so going back
        // to the short period can take up to kUnwatchedPeriod.
        if (wanted != period) self->pace_mic(wanted);
        period = wanted;
      }
      if (!mix_turn()) return;
    }
    // Stopped: the sources are closed by now, and what they delivered since the last turn is
    // the end of the recording.
    if (!mix_turn()) return;
    // The last turn may have held back frames of the side that was ahead; they go out here, mixed
    // with silence.
    if (auto rest = mixer.flush(); !rest.empty()) (void)sender.send(std::move(rest));
  });
  return Started{AudioRecorder(std::move(running), kMeetingRate, kMeetingChannels), std::move(batch_receiver),
                 std::move(fault)};
}

std::expected<AudioRecorder::Started, CaptureError> AudioRecorder::start_mic_only(
    platform::AudioInput& input, std::optional<std::string_view> device_id) {
  auto [batch_sender, batch_receiver] = channel<Batch>();
  auto opened = TRY(device_and_config(input, device_id));
  const platform::InputConfig config = with_fragment(opened.config, kDictationFragment);
  log::line("AUDIO", "PTT Mic-only: {}Hz, {}ch", config.sample_rate, config.channels);

  // The callback owns the sender, so the channel closes when the callback is destroyed along with
  // the stream.
  auto on_data = [sender = std::move(batch_sender),
                  channels = config.channels](const platform::SampleBuffer& buffer) mutable {
    auto samples = sample_to_f32(buffer);
    if (samples.empty()) return;
    (void)sender.send(channels < 2 ? std::move(samples) : to_mono(samples, channels));
  };
  // Errors are only logged in this mode; mic_fault in the result keeps its empty default.
  auto mic = input.open(opened.device, config, std::move(on_data), &log_stream_error);
  if (!mic) return std::unexpected(CaptureError{CaptureErrorKind::stream, mic.error()});
  auto running = std::make_unique<Running>();
  running->mic = std::move(*mic);
  // The channel count is 1 whatever the device has, since the callback has already averaged the
  // frames; the rate stays the device's own.
  return Started{AudioRecorder(std::move(running), config.sample_rate, 1), std::move(batch_receiver)};
}

}  // namespace parlix::audio

/*
 * Plays generated or recorded samples into capture callbacks from a separate thread, so audio code
 * can run without a sound system. Opening copies the signal and feed into a new FakeStream, whose
 * thread repeats one round until stopped: take the next frames, encode them, hand them to the data
 * callback, then wait or go straight on. Because of the copies, later set-up calls reach only
 * streams opened afterwards; fast-forwarding also acts on running ones. Counters and the log are
 * held through shared pointers, so they stay valid whether the stream or its opener is destroyed
 * first.
 */
#include "platform/fake/fake_audio.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <numbers>
#include <thread>

#include "base/try.h"
#include "media/wav.h"

namespace parlix::platform::fake {

FakeSignal FakeSignal::tone(std::uint32_t rate, std::uint16_t channels, double frequency, float amplitude) {
  FakeSignal s;
  s.rate_ = rate;
  s.channels_ = channels;
  s.frequency_ = frequency;
  s.amplitude_ = amplitude;
  return s;
}

FakeSignal FakeSignal::silence(std::uint32_t rate, std::uint16_t channels) { return constant(rate, channels, 0.0f); }

// A frequency of 0 makes next hold the amplitude as a steady level; put through the sine, it would
// come out as 0.
FakeSignal FakeSignal::constant(std::uint32_t rate, std::uint16_t channels, float value) {
  return tone(rate, channels, 0.0, value);
}

std::expected<FakeSignal, std::string> FakeSignal::wav(const std::filesystem::path& path) {
  auto reader = TRY(wav::Reader::open(path));
  auto samples = std::make_shared<std::vector<float>>();
  for (auto batch = reader.read_floats(65536); !batch.empty(); batch = reader.read_floats(65536)) {
    samples->insert(samples->end(), batch.begin(), batch.end());
  }
  // Silence supplies the file's rate and channel count; next ignores the level once recorded_ is
  // set. Copies of the signal share these samples and differ only in position.
  FakeSignal s = silence(reader.format().sample_rate, reader.format().channels);
  s.recorded_ = std::move(samples);
  return s;
}

// The position carries on from call to call, so batches join without a break: two calls for 480
// frames give the same samples as one for 960.
std::vector<float> FakeSignal::next(std::size_t frames) {
  std::vector<float> out(frames * channels_, 0.0f);
  for (std::size_t f = 0; f < frames; ++f, ++position_) {
    float v = 0.0f;
    if (recorded_) {
      const std::uint64_t at = position_ * channels_;
      // Past the end, the zeros out was filled with remain as the silence after the recording. A
      // last frame that lacks samples for some channels is left silent too.
      if (at + channels_ <= recorded_->size()) {
        std::memcpy(&out[f * channels_], recorded_->data() + at, channels_ * sizeof(float));
      }
      continue;
    }
    if (frequency_ == 0.0) {
      v = amplitude_;
    } else {
      // At a rate of 48000, a 12000 Hz tone is 0 at frame 0 and reaches its full amplitude at
      // frame 1, where the angle is a quarter turn.
      v = amplitude_ *
          static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_ * static_cast<double>(position_) / rate_));
    }
    for (std::uint16_t c = 0; c < channels_; ++c) out[f * channels_ + c] = v;
  }
  return out;
}

namespace {

// Turns floats into the bytes of the given format, in the machine's own byte order. The integer
// formats need samples within [-1, 1], as nothing is clamped here.
std::vector<std::byte> encode(const std::vector<float>& samples, SampleFormat format, std::size_t stray) {
  std::vector<std::byte> bytes;
  auto append = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    bytes.insert(bytes.end(), b, b + n);
  };
  for (float s : samples) {
    switch (format) {
      case SampleFormat::f32: append(&s, 4); break;
      case SampleFormat::s16: {
        // 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16384 (16383.5 rounded away from zero).
        const auto v = static_cast<std::int16_t>(std::lround(s * 32767.0f));
        append(&v, 2);
        break;
      }
      case SampleFormat::u16: {
        // Shifts the range so that silence sits in the middle: -1.0 gives 0, 0.0 gives 32768
        // (32767.5 rounded) and 1.0 gives 65535.
        const auto v = static_cast<std::uint16_t>(std::lround((s + 1.0f) / 2.0f * 65535.0f));
        append(&v, 2);
        break;
      }
      case SampleFormat::other: {
        const std::uint8_t v = 0;
        append(&v, 1);
        break;
      }
    }
  }
  // With stray at 1, 480 mono f32 samples make 1921 bytes, a buffer that does not end on a sample
  // boundary.
  bytes.resize(bytes.size() + stray, std::byte{0});
  return bytes;
}

// Hands the signal out from its own thread, as an audio system's callback thread would.
class FakeStream final : public CaptureStream {
 public:
  FakeStream(FakeSignal signal, SampleFormat format, FakeFeed feed, DataCallback on_data, ErrorCallback on_error,
             std::shared_ptr<std::atomic<int>> live, std::shared_ptr<std::atomic<std::uint64_t>> ahead = nullptr,
             FakePace pace = {}, std::shared_ptr<std::atomic<std::uint64_t>> delivered = nullptr,
             std::shared_ptr<FakeStreamLog> log = nullptr)
      : signal_(std::move(signal)),
        format_(format),
        feed_(std::move(feed)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        live_(std::move(live)),
        ahead_(std::move(ahead)),
        pace_(std::move(pace)),
        counted_(std::move(delivered)),
        log_(std::move(log)) {
    // run takes the turn modulo the list's size, so an empty list would divide by zero.
    if (feed_.batch_frames.empty()) feed_.batch_frames.push_back(480);
    ++*live_;
    // Started last, once the members it reads are set. The first callback may come before the
    // constructor returns.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~FakeStream() override {
    // The stop request ends a real-time wait early, and the join ensures that no callback runs
    // after the destructor. A pace that blocks must watch its stop token or the join waits for it.
    // Never destroy the stream from its own callback: a thread cannot join itself.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    // Lowered only after the join; a stream that ended by itself still counts as open until it is
    // destroyed.
    --*live_;
  }

  void set_fragment(std::chrono::milliseconds fragment) override {
    if (!log_) return;
    std::lock_guard lock(log_->mutex);
    log_->fragments.push_back(fragment);
  }
  // Every batch goes out whole as its time comes, so nothing is ever held back.
  void drain(std::chrono::milliseconds) override {
    if (!log_) return;
    std::lock_guard lock(log_->mutex);
    ++log_->drains;
  }

 private:
  void run(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any wake;
    auto deadline = std::chrono::steady_clock::now();
    std::uint64_t delivered = 0;
    for (std::size_t turn = 0; !stop.stop_requested(); ++turn) {
      if (!feed_.real_time && pace_ && !pace_(delivered, stop)) return;
      std::size_t frames = feed_.batch_frames[turn % feed_.batch_frames.size()];
      // Cuts the last batch to fit: a limit of 1000 with batches of 480 gives 480, 480 and 40, and
      // the next turn finds 0 left.
      if (feed_.frame_limit)
        frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, *feed_.frame_limit - delivered));
      // Checks the limit as well as the size, because a feed may list a batch of 0 frames, which
      // is delivered without samples and does not end the stream.
      if (frames == 0 && feed_.frame_limit && delivered >= *feed_.frame_limit) {
        if (feed_.lose_device_at_limit && on_error_) on_error_("device lost");
        return;
      }
      const auto bytes = encode(signal_.next(frames), format_, feed_.stray_bytes);
      if (on_data_) on_data_(SampleBuffer{format_, bytes});
      delivered += frames;
      // Added once the callback has returned, so the total covers only frames the consumer has
      // already been given.
      if (counted_) *counted_ += frames;
      // Full-speed streams never get to take_ahead, so they use up none of the fast-forward.
      if (feed_.real_time && !take_ahead(frames)) {
        // Built on the previous deadline rather than on the present time, so time spent in the
        // callback causes no drift: 480 frames at 48000 Hz add 10000 microseconds. After a slow
        // callback the deadline may have passed already, and the next batch follows at once.
        deadline += std::chrono::microseconds(frames * 1000000ull / std::max<std::uint32_t>(1, signal_.rate()));
        std::unique_lock lock(m);
        wake.wait_until(lock, stop, deadline, [] { return false; });
      } else {
        // Fast-forwarded frames move the clock on with them.
        deadline = std::chrono::steady_clock::now();
        std::this_thread::yield();
      }
    }
  }

  // Counts frames off the fast-forward; true when they were due at once.
  bool take_ahead(std::uint64_t frames) {
    if (!ahead_) return false;
    std::uint64_t have = ahead_->load();
    // Streams of one input draw on the same count; when another thread changes it first, the
    // exchange reloads have and tries again. From 1000 with batches of 480 the count goes to 520,
    // 40 and 0, and the third batch still goes out whole without waiting.
    while (have > 0 && !ahead_->compare_exchange_weak(have, have - std::min(have, frames))) {
    }
    return have > 0;
  }

  FakeSignal signal_;
  SampleFormat format_;
  FakeFeed feed_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::shared_ptr<std::atomic<int>> live_;
  std::shared_ptr<std::atomic<std::uint64_t>> ahead_;
  FakePace pace_;
  std::shared_ptr<std::atomic<std::uint64_t>> counted_;
  std::shared_ptr<FakeStreamLog> log_;
  std::jthread thread_;
};

}  // namespace

FakeAudioInput::FakeAudioInput() {
  inputs_.push_back(FakeDevice{{"fake_mic", "Fake Microphone"}, FakeSignal::tone(48000, 1), SampleFormat::f32, {}});
  default_index_ = 0;
}

void FakeAudioInput::set_inputs(std::vector<FakeDevice> devices, std::optional<std::size_t> default_index) {
  std::lock_guard lock(mutex_);
  inputs_ = std::move(devices);
  default_index_ = default_index;
}

void FakeAudioInput::set_outputs(std::vector<AudioDeviceInfo> devices) {
  std::lock_guard lock(mutex_);
  outputs_ = std::move(devices);
}

void FakeAudioInput::set_pace(FakePace pace) {
  std::lock_guard lock(mutex_);
  pace_ = std::move(pace);
}

std::vector<std::chrono::milliseconds> FakeAudioInput::fragments() const {
  std::lock_guard lock(log_->mutex);
  return log_->fragments;
}

int FakeAudioInput::drains() const {
  std::lock_guard lock(log_->mutex);
  return log_->drains;
}

// One error serves both lists, and nullopt lifts it. default_input and default_config go on
// answering meanwhile.
void FakeAudioInput::fail_listing(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  listing_error_ = std::move(error);
}

void FakeAudioInput::fail_open(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

std::expected<std::vector<AudioDeviceInfo>, std::string> FakeAudioInput::list_inputs() {
  std::lock_guard lock(mutex_);
  if (listing_error_) return std::unexpected(*listing_error_);
  std::vector<AudioDeviceInfo> out;
  out.reserve(inputs_.size());
  for (const auto& d : inputs_) out.push_back(d.info);
  return out;
}

std::expected<std::vector<AudioDeviceInfo>, std::string> FakeAudioInput::list_outputs() {
  std::lock_guard lock(mutex_);
  if (listing_error_) return std::unexpected(*listing_error_);
  return outputs_;
}

std::optional<AudioDeviceInfo> FakeAudioInput::default_input() {
  std::lock_guard lock(mutex_);
  // An index beyond the list, such as 0 with no devices, also means there is no default.
  if (!default_index_ || *default_index_ >= inputs_.size()) return std::nullopt;
  return inputs_[*default_index_].info;
}

std::expected<InputConfig, std::string> FakeAudioInput::default_config(const AudioDeviceInfo& device) {
  std::lock_guard lock(mutex_);
  for (const auto& d : inputs_) {
    if (d.info.key == device.key)
      return InputConfig{.sample_rate = d.signal.rate(), .channels = d.signal.channels(), .format = d.format};
  }
  return std::unexpected("The audio device is gone: " + device.key);
}

std::expected<std::unique_ptr<CaptureStream>, std::string> FakeAudioInput::open(const AudioDeviceInfo& device,
                                                                                const InputConfig& config,
                                                                                DataCallback on_data,
                                                                                ErrorCallback on_error) {
  std::lock_guard lock(mutex_);
  if (open_error_) return std::unexpected(*open_error_);
  for (const auto& d : inputs_) {
    if (d.info.key != device.key) continue;
    {
      // Taken while mutex_ is held; the streams lock only the log, so the two locks are never
      // taken in the opposite order.
      std::lock_guard log_lock(log_->mutex);
      log_->fragments.push_back(config.fragment);
    }
    // Rate, channels and format come from the device, not from config. The device's own signal
    // never advances, so each opening starts at the same position. mutex_ is still held here, so
    // an early callback that needs it waits until open returns.
    return std::unique_ptr<CaptureStream>(new FakeStream(d.signal, d.format, d.feed, std::move(on_data),
                                                         std::move(on_error), live_, ahead_, pace_, delivered_, log_));
  }
  return std::unexpected("The audio device is gone: " + device.key);
}

FakeSystemAudio::FakeSystemAudio(FakeSignal signal, FakeFeed feed)
    : signal_(std::move(signal)), feed_(std::move(feed)) {}

void FakeSystemAudio::set_signal(FakeSignal signal, FakeFeed feed) {
  std::lock_guard lock(mutex_);
  signal_ = std::move(signal);
  feed_ = std::move(feed);
}

void FakeSystemAudio::fail_open(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

std::expected<std::unique_ptr<CaptureStream>, std::string> FakeSystemAudio::open(DataCallback on_data,
                                                                                 ErrorCallback on_error) {
  std::lock_guard lock(mutex_);
  if (open_error_) return std::unexpected(*open_error_);
  // Without a fast-forward count, pace or log, real-time feeds keep to the clock, full-speed ones
  // never wait, and fragment and drain requests leave no trace.
  return std::unique_ptr<CaptureStream>(
      new FakeStream(signal_, SampleFormat::f32, feed_, std::move(on_data), std::move(on_error), live_));
}

}  // namespace parlix::platform::fake

/*
 * Feeds a mono float buffer to a PulseAudio playback stream and reads the stream's clock to tell
 * how much has been played. start() connects and waits for the stream to be ready; the server's
 * requests for data are answered by write_more, which runs on the main loop and shares the State
 * with the object. Calls from the test's side therefore hold the connection's lock. The two
 * functions at the end make a test sound and measure the loud part of a recording.
 */
#include "support/sink_player.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/pulse/pulse.h"
#include "support/eventually.h"

namespace parlix::testing {

using platform::pulse::Connection;

// Both callbacks get a raw pointer to it, so it stays at one heap address from start() until the
// destructor has cleared them.
struct SinkPlayer::State {
  std::shared_ptr<Connection> connection;
  pa_stream* stream = nullptr;
  std::vector<float> sound;
  std::size_t written = 0;  // bytes; guarded by the main loop's lock
};

namespace {

constexpr std::uint32_t kRate = 48000;

void write_more(pa_stream* s, std::size_t wanted, void* userdata) {
  auto* state = static_cast<SinkPlayer::State*>(userdata);
  const std::size_t total = state->sound.size() * sizeof(float);
  // Never past the end: one second of sound is 192000 bytes, so with 190000 written a request for
  // 8000 gets 2000.
  const std::size_t n = std::min(wanted, total - state->written);
  if (n == 0) return;
  pa_stream_write(s, reinterpret_cast<const char*>(state->sound.data()) + state->written, n, nullptr, 0,
                  PA_SEEK_RELATIVE);
  state->written += n;
}

void on_state(pa_stream*, void* userdata) { static_cast<SinkPlayer::State*>(userdata)->connection->signal(); }

}  // namespace

std::unique_ptr<SinkPlayer> SinkPlayer::start(const std::string& sink, std::vector<float> mono) {
  auto connection = Connection::create({}, std::chrono::seconds(5));
  if (!connection) return nullptr;
  auto state = std::make_unique<State>();
  state->connection = std::move(*connection);
  state->sound = std::move(mono);
  Connection::Lock lock(*state->connection);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  state->stream = pa_stream_new(state->connection->context(), "test sound", &spec, nullptr);
  if (state->stream == nullptr) return nullptr;
  pa_stream_set_state_callback(state->stream, &on_state, state.get());
  pa_stream_set_write_callback(state->stream, &write_more, state.get());
  // No latency of its own: the server's default buffer of seconds.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_playback(state->stream, sink.c_str(), nullptr, flags, nullptr, nullptr) < 0) return nullptr;
  const bool ready = state->connection->wait_until(
      [&] {
        const auto s = pa_stream_get_state(state->stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
      },
      std::chrono::seconds(5));
  // The wait also ends when the stream fails, hence the second look at its state.
  if (!ready || pa_stream_get_state(state->stream) != PA_STREAM_READY) return nullptr;
  // Playing from the first write on, not once the whole buffer is full.
  if (pa_operation* op = pa_stream_trigger(state->stream, nullptr, nullptr)) pa_operation_unref(op);
  return std::unique_ptr<SinkPlayer>(new SinkPlayer(std::move(state)));
}

SinkPlayer::SinkPlayer(std::unique_ptr<State> state) : state_(std::move(state)) {}

SinkPlayer::~SinkPlayer() {
  Connection::Lock lock(*state_->connection);
  // No more data is asked for from here on, while the state callback stays until the wait below is
  // over, because its signal is what wakes that wait.
  pa_stream_set_write_callback(state_->stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(state_->stream))) {
    pa_stream_disconnect(state_->stream);
    state_->connection->wait_until([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(state_->stream)); },
                                   std::chrono::seconds(5));
  }
  pa_stream_set_state_callback(state_->stream, nullptr, nullptr);
  pa_stream_unref(state_->stream);
}

std::optional<double> SinkPlayer::played_seconds() const {
  Connection::Lock lock(*state_->connection);
  pa_usec_t usec = 0;
  // Fails until the first timing update has come from the server, which gives nullopt.
  if (pa_stream_get_time(state_->stream, &usec) < 0) return std::nullopt;
  return static_cast<double>(usec) / 1e6;
}

::testing::AssertionResult SinkPlayer::played_to(double seconds, const std::function<void()>& step) const {
  // played_seconds() takes and drops the lock at each look, so `step` runs without it.
  return wait_until(
      fmt::format("the sink playing {:.2f} s of the sound", seconds),
      [&] {
        const auto played = played_seconds();
        return played && *played >= seconds;
      },
      step ? step : [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

std::vector<float> silence_then_tone(double silent_seconds, double tone_seconds) {
  const auto silent = static_cast<std::size_t>(silent_seconds * kRate);
  const auto loud = static_cast<std::size_t>(tone_seconds * kRate);
  std::vector<float> out(silent + loud, 0.0f);
  // 400 Hz: 60 samples up, 60 down.
  for (std::size_t i = 0; i < loud; ++i) out[silent + i] = (i / 60) % 2 == 0 ? 0.5f : -0.5f;
  return out;
}

double loud_seconds(const std::vector<float>& mono, std::uint32_t rate) {
  const auto loud = [](float v) { return std::abs(v) > 0.1f; };
  const auto first = std::find_if(mono.begin(), mono.end(), loud);
  if (first == mono.end()) return 0.0;
  // base() of the reverse iterator is one past the last loud sample: loud from 100 to 149 gives
  // 150 - 100 = 50 samples, quiet gaps between included.
  const auto last = std::find_if(mono.rbegin(), mono.rend(), loud).base();
  return static_cast<double>(last - first) / rate;
}

}  // namespace parlix::testing

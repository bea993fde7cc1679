/*
 * Connects to a PulseAudio server and records float audio from one source, turning libpulse's
 * callbacks into calls that block the caller. A main loop thread runs the callbacks with the
 * loop's lock held; they wake wait_until through signal(), and it checks its condition again under
 * the same lock. Connection::create must succeed before RecordStream::open can take the connection
 * over, and from then on on_read passes blocks to on_data_ on the loop's thread. The stream owns
 * its connection, so destroying the stream ends the loop as well.
 */
#include "platform/linux/pulse.h"

#include <pulse/rtclock.h>

#include <fmt/format.h>

namespace parlix::platform::pulse {

namespace {

constexpr auto kStreamTimeout = std::chrono::seconds(5);
constexpr auto kFragment = std::chrono::milliseconds(20);

struct Timer {
  bool fired = false;
  const Connection* connection = nullptr;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* t = static_cast<Timer*>(userdata);
  t->fired = true;
  t->connection->signal();
}

void on_context_state(pa_context*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

}  // namespace

std::string error_text(int code) {
  const char* text = pa_strerror(code);
  return text != nullptr ? text : fmt::format("PulseAudio error {}", code);
}

// Holding the half-made connection in a unique_ptr from the start lets each early return clean up
// through the destructor, which copes with a missing loop or context.
std::expected<std::unique_ptr<Connection>, std::string> Connection::create(std::chrono::milliseconds timeout) {
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return std::unexpected(std::string("Failed to create the PulseAudio main loop"));
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Parlix");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.parlix.app");
  c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Parlix", props);
  pa_proplist_free(props);
  if (c->context_ == nullptr) return std::unexpected(std::string("Failed to create the PulseAudio context"));
  pa_context_set_state_callback(c->context_, &on_context_state, c.get());

  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    return std::unexpected(std::string("Failed to start the PulseAudio main loop"));
  }
  // Declared after c, so an error return unlocks before ~Connection runs, which has to stop the
  // loop without the lock held.
  Lock lock(*c);
  // No autospawn: a desktop session runs its sound server; tests start their own.
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(fmt::format("Cannot connect to PulseAudio: {}", c->last_error()));
  }
  const bool answered = c->wait_until(
      [&] {
        const auto s = pa_context_get_state(c->context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      timeout);
  if (!answered) return std::unexpected(std::string("Cannot connect to PulseAudio: no answer"));
  if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
    return std::unexpected(fmt::format("Cannot connect to PulseAudio: {}", c->last_error()));
  }
  return c;
}

Connection::~Connection() {
  if (loop_ == nullptr) return;
  if (context_ != nullptr) {
    {
      Lock lock(*this);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    context_ = nullptr;
  }
  // Stopping joins the loop's thread, which may need the lock to finish; that is why the scope
  // above has closed.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::string Connection::last_error() const { return error_text(pa_context_errno(context_)); }

// The wait gives up the lock while it sleeps, so callbacks can run and change what done() reads. A
// condition that turns true together with the timer still counts, as done() has the last word.
bool Connection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  Timer timer{false, this};
  const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + usec, &on_timer, &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
  if (event != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event);
  return done();
}

// True means the operation is no longer running, which includes one cancelled by a lost
// connection. One that times out is cancelled here so that its callback does not come later.
bool Connection::finish(pa_operation* op, std::chrono::milliseconds timeout) {
  if (op == nullptr) return false;
  const bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

std::expected<std::unique_ptr<RecordStream>, std::string> RecordStream::open(std::unique_ptr<Connection> connection,
                                                                           const std::string& source,
                                                                           std::uint32_t rate, std::uint16_t channels,
                                                                           DataCallback on_data, ErrorCallback on_error) {
  std::unique_ptr<RecordStream> r(new RecordStream());
  r->connection_ = std::move(connection);
  r->on_data_ = std::move(on_data);
  r->on_error_ = std::move(on_error);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
  if (!pa_sample_spec_valid(&spec)) return std::unexpected(fmt::format("Unsupported audio format: {} Hz, {} channels", rate, channels));

  // Declared after r, so each return from here on unlocks while r still owns the loop.
  Connection::Lock lock(*r->connection_);
  r->stream_ = pa_stream_new(r->connection_->context(), "Parlix capture", &spec, nullptr);
  if (r->stream_ == nullptr) return std::unexpected(fmt::format("Cannot create audio stream: {}", r->connection_->last_error()));
  pa_stream_set_state_callback(r->stream_, &RecordStream::on_state, r.get());
  pa_stream_set_read_callback(r->stream_, &RecordStream::on_read, r.get());

  // Small fragments keep level meters and the mixer current; the server's default is seconds.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // At 48 kHz, 20 ms is 960 frames; with two float channels of 4 bytes each that makes 7,680
  // bytes.
  attr.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(kFragment).count(), &spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  if (pa_stream_connect_record(r->stream_, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    return std::unexpected(fmt::format("Cannot open audio stream: {}", r->connection_->last_error()));
  }
  const bool settled = r->connection_->wait_until(
      [&] {
        const auto s = pa_stream_get_state(r->stream_);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
      },
      kStreamTimeout);
  if (!settled) return std::unexpected(std::string("Cannot open audio stream: no answer"));
  if (pa_stream_get_state(r->stream_) != PA_STREAM_READY) {
    return std::unexpected(fmt::format("Cannot open audio stream: {}", r->connection_->last_error()));
  }
  return r;
}

RecordStream::~RecordStream() {
  if (stream_ == nullptr) return;
  {
    Connection::Lock lock(*connection_);
    // Makes report() silent, as the disconnect below ends in the TERMINATED state that on_state
    // would otherwise hand to on_error_.
    closing_ = true;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    // Waiting for the server's answer means the stream is gone there too when we return.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_disconnect(stream_) == 0) {
      connection_->wait_until([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }, kStreamTimeout);
    }
    // Kept until here because the signal from on_state is what wakes the wait above.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  // Outside the lock's scope, because this destroys the connection and joins its thread.
  connection_.reset();
}

// Passes on the first error and drops later ones. It runs on the loop's thread, so on_error_ must
// not destroy the stream there: the loop cannot be stopped from its own thread.
void RecordStream::report(std::string_view message) {
  if (closing_ || reported_ || !on_error_) return;
  reported_ = true;
  on_error_(message);
}

void RecordStream::on_state(pa_stream* s, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_FAILED: self->report(self->connection_->last_error()); break;
    case PA_STREAM_TERMINATED: self->report("the audio stream ended"); break;
    default: break;
  }
  self->connection_->signal();
}

void RecordStream::on_read(pa_stream* s, std::size_t, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0) {
      self->report(self->connection_->last_error());
      return;
    }
    // Nothing was peeked, and pa_stream_drop must not be called then.
    if (bytes == 0) return;
    // A hole (no data, but a length) is a gap the server could not fill; it is skipped.
    if (data != nullptr && self->on_data_) {
      // The span points into libpulse's memory, which is valid until the drop below, so a consumer
      // that needs the samples later has to copy them.
      self->on_data_(SampleBuffer{SampleFormat::f32, std::span(static_cast<const std::byte*>(data), bytes)});
    }
    pa_stream_drop(s);
  }
}

}  // namespace parlix::platform::pulse

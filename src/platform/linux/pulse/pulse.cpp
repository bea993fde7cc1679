/*
 * Records from and plays to a PulseAudio server over a shared connection, and gives up waits early
 * when a stop token asks for it. Context::connection hands out the current Connection, or makes a
 * new one once the old is lost; RecordStream and play_pcm then work on a connection under its main
 * loop lock. Callbacks on the loop's thread change state and signal, and wait_until re-checks its
 * condition on the calling thread. on_read also counts delivered bytes and feeds begun_, from
 * which drain works out how much audio recorded up to its call is still on the way.
 */
#include "platform/linux/pulse/pulse.h"

#include <pulse/rtclock.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/app_id.h"

namespace parlix::platform::pulse {

namespace {

constexpr auto kStreamTimeout = std::chrono::seconds(5);
// How often a wait that can be stopped looks at its stop token. The token's own callback cannot
// take the main loop's lock safely (its removal would wait for a callback waiting for the lock).
constexpr pa_usec_t kStopPoll = 100 * PA_USEC_PER_MSEC;

struct Timer {
  pa_usec_t deadline = 0;
  bool polls = false;
  bool fired = false;
  const Connection* connection = nullptr;
};

// With a deadline 250 ms away and polling on, the wake-ups fall at about 100, 200 and 250 ms;
// without polling there is one, at the deadline.
pa_usec_t next_wake(const Timer& t, pa_usec_t now) {
  return t.polls ? std::min(t.deadline, now + kStopPoll) : t.deadline;
}

void on_timer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userdata) {
  auto* t = static_cast<Timer*>(userdata);
  const pa_usec_t now = pa_rtclock_now();
  t->fired = now >= t->deadline;
  if (!t->fired) pa_context_rttime_restart(t->connection->context(), event, next_wake(*t, now));
  // Signalled on a mere poll too, since that is what lets the loop in wait_until see a requested
  // stop.
  t->connection->signal();
}

void on_context_state(pa_context*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

}  // namespace

std::string error_text(int code) {
  const char* text = pa_strerror(code);
  return text != nullptr ? text : fmt::format("PulseAudio error {}", code);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::create(const std::string& server,
                                                                           std::chrono::milliseconds timeout,
                                                                           std::stop_token stop) {
  std::unique_ptr<Connection> c(new Connection());
  c->stop_ = std::move(stop);
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return std::unexpected(std::string("Failed to create the PulseAudio main loop"));
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Parlix");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kAppId);
  c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Parlix", props);
  pa_proplist_free(props);
  if (c->context_ == nullptr) return std::unexpected(std::string("Failed to create the PulseAudio context"));
  pa_context_set_state_callback(c->context_, &on_context_state, c.get());

  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    return std::unexpected(std::string("Failed to start the PulseAudio main loop"));
  }
  // Declared after c, so an error return unlocks before ~Connection runs and stops the loop.
  Lock lock(*c);
  // No autospawn: a desktop session runs its sound server; tests start their own.
  if (pa_context_connect(c->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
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
  // This joins the loop's thread and must be done without the lock, hence the inner scope above.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::string Connection::last_error() const { return error_text(pa_context_errno(context_)); }

bool Connection::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

// Sleeping gives up the lock so that callbacks can run. False can mean a timeout or a stop; done()
// is asked first and last, so a condition already met wins over both. Once a stop is requested,
// later waits return without sleeping.
bool Connection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  if (stop_.stop_requested()) return false;
  const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  const pa_usec_t now = pa_rtclock_now();
  Timer timer{now + usec, stop_.stop_possible(), false, this};
  pa_time_event* event = pa_context_rttime_new(context_, next_wake(timer, now), &on_timer, &timer);
  while (!done() && !timer.fired && !stop_.stop_requested()) pa_threaded_mainloop_wait(loop_);
  // Freed with the lock held, so on_timer cannot run on the Timer after it leaves the stack.
  if (event != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event);
  return done();
}

bool Connection::finish(pa_operation* op, std::chrono::milliseconds timeout) {
  if (op == nullptr) return false;
  const bool ended = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
  if (!ended) pa_operation_cancel(op);
  // A cancelled operation has ended as well, but it brought no result, so only DONE counts as
  // success.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

// mutex_ stays held while connecting, so callers arriving at the same time wait and share the one
// connection. A failed attempt leaves current_ empty, and the next call tries again.
std::expected<std::shared_ptr<Connection>, std::string> Context::connection(std::chrono::milliseconds timeout) {
  std::lock_guard guard(mutex_);
  if (current_) {
    bool ready = false;
    {
      // The loop's lock is dropped before current_.reset(), which may destroy the connection and
      // so stop its loop.
      Connection::Lock lock(*current_);
      ready = current_->ready();
    }
    if (ready) return current_;
    // Lost: streams on it hold it until they close; new users get a new one.
    current_.reset();
  }
  if (stop_.stop_requested()) return std::unexpected(std::string("Cannot connect to PulseAudio: shutting down"));
  auto made = Connection::create(server_, timeout, stop_);
  if (!made) return std::unexpected(std::move(made.error()));
  current_ = std::move(*made);
  return current_;
}

namespace {

struct Playback {
  Connection* connection = nullptr;
  bool drained = false;
  bool drain_answered = false;
};

void on_playback_state(pa_stream*, void* userdata) { static_cast<Playback*>(userdata)->connection->signal(); }
void on_playback_writable(pa_stream*, std::size_t, void* userdata) {
  static_cast<Playback*>(userdata)->connection->signal();
}
void on_drained(pa_stream*, int success, void* userdata) {
  auto* p = static_cast<Playback*>(userdata);
  p->drained = success != 0;
  p->drain_answered = true;
  p->connection->signal();
}

// A deadline already passed gives 0 rather than a negative time, and wait_until still checks its
// condition before giving up.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// With the lock held: writes all of `pcm` as the server asks for it. False when the stream
// failed or the deadline passed first.
bool write_all(Connection& c, pa_stream* s, std::span<const unsigned char> pcm,
               std::chrono::steady_clock::time_point deadline) {
  while (!pcm.empty()) {
    const bool writable =
        c.wait_until([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(s)) || pa_stream_writable_size(s) > 0; },
                     left_until(deadline));
    if (!writable || pa_stream_get_state(s) != PA_STREAM_READY) return false;
    // With 19,200 bytes of room and 30,000 left to send, 19,200 go now and 10,800 wait until the
    // server has room again.
    const std::size_t n = std::min(pa_stream_writable_size(s), pcm.size());
    if (pa_stream_write(s, pcm.data(), n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return false;
    pcm = pcm.subspan(n);
  }
  return true;
}

}  // namespace

// Blocks until the sound is played out. One deadline covers connecting the stream, writing and
// draining, as each wait gets what is left of it. The result is true only when the server
// confirmed the drain; a stop request during a wait gives false.
bool play_pcm(Connection& c, const pa_sample_spec& spec, std::span<const unsigned char> pcm,
              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Connection::Lock lock(c);
  pa_stream* s = pa_stream_new(c.context(), "cue", &spec, nullptr);
  if (s == nullptr) return false;
  Playback p{&c, false, false};
  pa_stream_set_state_callback(s, &on_playback_state, &p);
  pa_stream_set_write_callback(s, &on_playback_writable, &p);
  // A short buffer, so the sound is played out (and the drain answers) soon after its length,
  // not after the server's default latency of seconds.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &spec));
  attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
  bool played = false;
  if (pa_stream_connect_playback(s, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) == 0) {
    const bool settled = c.wait_until(
        [&] {
          const auto state = pa_stream_get_state(s);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        left_until(deadline));
    if (settled && pa_stream_get_state(s) == PA_STREAM_READY && write_all(c, s, pcm, deadline)) {
      if (pa_operation* op = pa_stream_drain(s, &on_drained, &p)) {
        c.wait_until([&] { return p.drain_answered || !PA_STREAM_IS_GOOD(pa_stream_get_state(s)); },
                     left_until(deadline));
        // Otherwise on_drained could still write to p after this function returns.
        if (!p.drain_answered) pa_operation_cancel(op);
        pa_operation_unref(op);
        played = p.drained;
      }
    }
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
  }
  // Both callbacks point at p, which ends with this function, while libpulse may keep the stream a
  // little longer until the disconnect is answered.
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_write_callback(s, nullptr, nullptr);
  pa_stream_unref(s);
  return played;
}

namespace {

// With ADJUST_LATENCY the fragment also sets how long the source may hold captured audio, so
// it is how often the server wakes for this stream.
pa_buffer_attr record_attr(std::chrono::milliseconds fragment, const pa_sample_spec& spec) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(std::chrono::duration_cast<std::chrono::microseconds>(fragment).count(), &spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  return attr;
}

// Short enough that the server hands over what it holds at once, as a drain wants.
constexpr auto kDrainFragment = std::chrono::milliseconds(10);

}  // namespace

std::expected<std::unique_ptr<RecordStream>, std::string> RecordStream::open(
    std::shared_ptr<Connection> connection, const std::string& source, std::uint32_t rate, std::uint16_t channels,
    std::chrono::milliseconds fragment, DataCallback on_data, ErrorCallback on_error) {
  std::unique_ptr<RecordStream> r(new RecordStream());
  r->connection_ = std::move(connection);
  r->on_data_ = std::move(on_data);
  r->on_error_ = std::move(on_error);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
  if (!pa_sample_spec_valid(&spec))
    return std::unexpected(fmt::format("Unsupported audio format: {} Hz, {} channels", rate, channels));
  r->spec_ = spec;

  Connection::Lock lock(*r->connection_);
  r->stream_ = pa_stream_new(r->connection_->context(), "Parlix capture", &spec, nullptr);
  if (r->stream_ == nullptr)
    return std::unexpected(fmt::format("Cannot create audio stream: {}", r->connection_->last_error()));
  pa_stream_set_state_callback(r->stream_, &RecordStream::on_state, r.get());
  pa_stream_set_read_callback(r->stream_, &RecordStream::on_read, r.get());

  // What the caller reads at a time keeps its level meters and mix current; the server's default
  // is seconds.
  const pa_buffer_attr attr = record_attr(fragment, spec);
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
    // Keeps the TERMINATED state that the disconnect below leads to from being reported as an
    // error.
    closing_ = true;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    // Waiting for the server's answer means the stream is gone there too when we return.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_disconnect(stream_) == 0) {
      connection_->wait_until([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }, kStreamTimeout);
    }
    // Left in place until now because on_state wakes the wait above.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  // Gives up this stream's share. If it is the last one the connection's loop stops here, so the
  // lock must be free by now.
  connection_.reset();
}

// Expects the lock to be held. True means the request was sent, not that the server agreed to it:
// no callback is given, and the unref drops just this side's reference while the request runs on.
bool RecordStream::ask_fragment(std::chrono::milliseconds fragment) {
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  const pa_buffer_attr attr = record_attr(fragment, spec_);
  pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr);
  if (op == nullptr) return false;
  pa_operation_unref(op);
  return true;
}

void RecordStream::set_fragment(std::chrono::milliseconds fragment) {
  Connection::Lock lock(*connection_);
  (void)ask_fragment(fragment);
}

// Each delivery gives a guess at when recording began: the time now less the length of audio
// received so far. Late delivery makes the guess later, so the smallest is the best. A block
// arriving at 1,020 ms that brings the total to 1,000 ms gives 20 ms and beats an earlier guess of
// 30 ms.
void RecordStream::Begun::delivered(std::chrono::steady_clock::time_point now, std::chrono::microseconds so_far) {
  const auto begun = now - so_far;
  if (now - window_start_ >= kWindow) {
    // The finished window's minimum counts for one more window. An old low guess thus fades out if
    // the clocks drift, while the first guess of a new window is not relied on alone.
    earlier_ = current_;
    current_ = begun;
    window_start_ = now;
  } else {
    current_ = std::min(current_, begun);
  }
}

std::optional<std::chrono::steady_clock::time_point> RecordStream::Begun::estimate() const {
  if (current_ == std::chrono::steady_clock::time_point::max()) return std::nullopt;
  return std::min(earlier_, current_);
}

// now is read before taking the lock, so the target covers audio up to the call and not what is
// recorded during the wait. For two float channels at 48 kHz begun 2,000 ms ago the target is
// 768,000 bytes; with 752,640 read, the wait is for 15,360 more, or 40 ms. Running into the limit
// is not reported.
void RecordStream::drain(std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + limit;
  Connection::Lock lock(*connection_);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  const auto begun = begun_.estimate();
  if (!begun || !ask_fragment(kDrainFragment)) return;
  const auto due = std::chrono::duration_cast<std::chrono::microseconds>(now - *begun);
  // A first delivery between reading now and getting the lock can put begun after now; the clamp
  // keeps that negative span from turning into a huge unsigned one.
  const std::uint64_t target = pa_usec_to_bytes(static_cast<pa_usec_t>(std::max<std::int64_t>(due.count(), 0)), &spec_);
  // on_read signals while this is set; without it, arriving audio would not wake the wait below.
  draining_ = true;
  connection_->wait_until([&] { return read_ >= target || pa_stream_get_state(stream_) != PA_STREAM_READY; },
                          left_until(deadline));
  draining_ = false;
}

// Passes on the first error and drops later ones. on_error_ runs on the loop's thread and must not
// destroy the stream there, because the destructor waits on the loop, which its own thread cannot
// do.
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
    if (bytes == 0) return;
    // A hole (no data, but a length) is a gap the server could not fill; it is skipped.
    if (data != nullptr && self->on_data_) {
      self->on_data_(SampleBuffer{SampleFormat::f32, std::span(static_cast<const std::byte*>(data), bytes)});
    }
    pa_stream_drop(s);
    // Holes count too, as they stand for time that passed in the recording; left out, the
    // estimated beginning would slide later with each one.
    self->read_ += bytes;
    self->begun_.delivered(std::chrono::steady_clock::now(),
                           std::chrono::microseconds(pa_bytes_to_usec(self->read_, &self->spec_)));
  }
  if (self->draining_) self->connection_->signal();
}

}  // namespace parlix::platform::pulse

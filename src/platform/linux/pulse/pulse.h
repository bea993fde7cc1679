#pragma once
// Thin RAII wrappers over libpulse: the process's one connection (a threaded main loop with its
// context), introspection calls that wait for their answer, record streams and cue playback.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/audio_input.h"

namespace parlix::platform::pulse {

// PulseAudio's text for an error code.
std::string error_text(int code);

// A connected context on its own threaded main loop. Callbacks of everything made on it run on
// the main loop's thread.
class Connection {
 public:
  // Connects to `server` (PULSE_SERVER's form; empty for the session's own) without starting a
  // daemon; fails after `timeout` when the server does not answer, or once `stop` is requested.
  // Every wait on the connection (wait_until, finish, stream set-up) ends on `stop` too.
  static std::expected<std::unique_ptr<Connection>, std::string> create(const std::string& server,
                                                                        std::chrono::milliseconds timeout,
                                                                        std::stop_token stop = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string last_error() const;
  // With the lock held: the context is connected and has not failed.
  bool ready() const;

  // Holds the main loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until done() is true (re-checked whenever a callback signals the
  // loop), the timeout passes or the connection's stop is requested. False on timeout and stop.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // With the lock held: waits for an introspection operation to finish and releases it. False
  // when it could not be started, did not finish in time or was cancelled (the context failed).
  bool finish(pa_operation* op, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Wakes whoever waits in wait_until; for callbacks on the main loop's thread.
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::stop_token stop_{};
};

// The process's one connection to the sound server, made on first use and kept. After the server
// went away (the context failed) the next use connects anew; streams still open on the lost
// connection keep it until they are closed, and report the loss through their own callbacks.
class Context {
 public:
  // `server` as for Connection::create; `stop` is the process's shutdown, which ends every wait
  // for the server (a server that accepts but does not answer holds nobody past it).
  explicit Context(std::string server = {}, std::stop_token stop = {})
      : server_(std::move(server)), stop_(std::move(stop)) {}

  // Any thread, never a main loop's callback. The live connection, or why there is none; a new
  // connection waits at most `timeout` for the server's answer, and none is made once the stop
  // was requested.
  std::expected<std::shared_ptr<Connection>, std::string> connection(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::mutex mutex_;
  const std::string server_;
  const std::stop_token stop_;
  std::shared_ptr<Connection> current_;  // guarded by mutex_
};

// Plays `pcm` (samples as `spec` says) to the default sink and returns once it has been played
// out, the stream failed, or `limit` passed. False when it did not play to its end.
bool play_pcm(Connection& connection, const pa_sample_spec& spec, std::span<const unsigned char> pcm,
              std::chrono::milliseconds limit);

// A running record stream of 32-bit float samples from one source.
class RecordStream final : public CaptureStream {
 public:
  static std::expected<std::unique_ptr<RecordStream>, std::string> open(std::shared_ptr<Connection> connection,
                                                                        const std::string& source, std::uint32_t rate,
                                                                        std::uint16_t channels,
                                                                        std::chrono::milliseconds fragment,
                                                                        DataCallback on_data, ErrorCallback on_error);
  ~RecordStream() override;

  // Asks the server for the new fragment without waiting for its answer.
  void set_fragment(std::chrono::milliseconds fragment) override;
  // Asks for short fragments, so the server hands over what it holds now, and waits until the
  // audio read reaches the moment of the call. The stream's own latency cannot say what is
  // held: a monitor of a sink that renders ahead holds back what it may have to rewind, and
  // reports that as no latency at all. So the moment the stream's audio began is taken from
  // its deliveries: each came once its last sample was captured.
  void drain(std::chrono::milliseconds limit) override;

 private:
  // When the stream's first sample was captured, on this machine's clock: the earliest of each
  // delivery's arrival less the audio read up to it (a late delivery only comes later). Taken
  // over the last few seconds, so the device's clock drifting from ours does not add up.
  class Begun {
   public:
    void delivered(std::chrono::steady_clock::time_point now, std::chrono::microseconds so_far);
    std::optional<std::chrono::steady_clock::time_point> estimate() const;

   private:
    static constexpr auto kWindow = std::chrono::seconds(5);
    std::chrono::steady_clock::time_point window_start_{};
    std::chrono::steady_clock::time_point current_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point earlier_ = std::chrono::steady_clock::time_point::max();
  };

  RecordStream() = default;
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, std::size_t, void* self);
  void report(std::string_view message);
  // With the lock held; false when the server could not be asked.
  bool ask_fragment(std::chrono::milliseconds fragment);

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool closing_ = false;    // guarded by the main loop's lock
  bool reported_ = false;   // guarded by the main loop's lock
  bool draining_ = false;   // guarded by the main loop's lock
  std::uint64_t read_ = 0;  // bytes handed on or skipped; guarded by the main loop's lock
  Begun begun_;             // guarded by the main loop's lock
};

}  // namespace parlix::platform::pulse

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

 private:
  RecordStream() = default;
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, std::size_t, void* self);
  void report(std::string_view message);

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool closing_ = false;   // guarded by the main loop's lock
  bool reported_ = false;  // guarded by the main loop's lock
};

}  // namespace parlix::platform::pulse

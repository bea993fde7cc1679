#pragma once
// Thin RAII wrappers over libpulse: one threaded main loop with its context per connection,
// introspection calls that wait for their answer, and record streams.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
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
  // Connects without starting a daemon; fails after `timeout` when the server does not answer.
  static std::expected<std::unique_ptr<Connection>, std::string> create(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string last_error() const;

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
  // loop) or the timeout passes. False on timeout.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // With the lock held: waits for an introspection operation to finish and releases it. False
  // when it could not be started or did not finish in time.
  bool finish(pa_operation* op, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Wakes whoever waits in wait_until; for callbacks on the main loop's thread.
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// A running record stream of 32-bit float samples from one source.
class RecordStream final : public CaptureStream {
 public:
  static std::expected<std::unique_ptr<RecordStream>, std::string> open(std::unique_ptr<Connection> connection,
                                                                       const std::string& source,
                                                                       std::uint32_t rate, std::uint16_t channels,
                                                                       DataCallback on_data, ErrorCallback on_error);
  ~RecordStream() override;

 private:
  RecordStream() = default;
  static void on_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, std::size_t, void* self);
  void report(std::string_view message);

  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool closing_ = false;   // guarded by the main loop's lock
  bool reported_ = false;  // guarded by the main loop's lock
};

}  // namespace parlix::platform::pulse

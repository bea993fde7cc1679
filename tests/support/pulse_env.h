#pragma once
// Helpers for tests against the private PulseAudio daemon that scripts/with-services starts:
// null sink "speakers" (the default; its monitor is the system sound) and null sink "mic_feed"
// heard by the remap source "parlix_mic" (the default microphone).
#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace parlix::testing {

class ChildProcess;

// True when `pactl info` reaches a server.
bool pulse_available();

// Source outputs (record streams) that this process holds on the server.
int own_source_outputs();

// Writes espeak-ng speech of `text` to a WAV file.
bool speak_to_file(const std::string& text, const std::filesystem::path& wav);

// Plays a file into a sink on a thread of its own; the future is ready at the end of the sound. It asks
// for a short latency, so the null sink renders in small blocks as a sound card would, not in
// bursts of two seconds.
std::future<void> play_into(const std::string& sink, const std::filesystem::path& file);

// A PulseAudio daemon of the test's own, with the same devices as the shared one, its socket and
// state in `folder`: for tests that stop and start the sound server, which the shared one never
// may be. Stopped when the object goes.
class OwnPulseServer {
 public:
  explicit OwnPulseServer(std::filesystem::path folder);
  ~OwnPulseServer();
  OwnPulseServer(const OwnPulseServer&) = delete;
  OwnPulseServer& operator=(const OwnPulseServer&) = delete;

  // Starts the daemon and waits until it answers; false when it did not.
  bool start();
  // Ends the daemon and waits for its exit.
  void stop();
  // The server in PULSE_SERVER's form.
  const std::string& address() const { return address_; }
  // Clients this process holds on the server.
  int own_clients() const;
  // Source outputs (record streams) this process holds on the server.
  int own_source_outputs() const;

 private:
  std::filesystem::path folder_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace parlix::testing

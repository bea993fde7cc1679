/*
 * Drives the PulseAudio command-line tools for audio tests and runs a private daemon with its own
 * socket, speakers and microphone. The constructor only writes the configuration; start() launches
 * the daemon and polls until it answers, and stop() ends it. The counting methods share one parser
 * of pactl listings and differ in the server they ask, chosen by a PULSE_SERVER prefix on the
 * command.
 */
#include "support/pulse_env.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "support/audio_probe.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace parlix::testing {

bool pulse_available() { return run_command("pactl info >/dev/null 2>&1").status == 0; }

namespace {

// Entries of `pactl list <what>` (run with `prefix` before it) that belong to this process.
int own_entries(const std::string& prefix, const std::string& what) {
  const auto listing = run_command(prefix + "pactl list " + what + " 2>/dev/null");
  // The closing quote keeps process 12 from matching an entry of process 123.
  const std::string needle = fmt::format("application.process.id = \"{}\"", ::getpid());
  int count = 0;
  for (std::size_t at = listing.output.find(needle); at != std::string::npos;
       at = listing.output.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

int own_source_outputs() { return own_entries("", "source-outputs"); }

bool speak_to_file(const std::string& text, const std::filesystem::path& wav) {
  return run_command("espeak-ng -w " + shell_quote(wav.string()) + " " + shell_quote(text) + " >/dev/null 2>&1")
             .status == 0;
}

std::future<void> play_into(const std::string& sink, const std::filesystem::path& file) {
  // The names are captured by value because the task can outlive the arguments. The future's
  // destructor waits for playback to end, so a caller that drops it blocks right there.
  return std::async(std::launch::async, [sink, file] {
    run_command("paplay --latency-msec=30 --device=" + shell_quote(sink) + " " + shell_quote(file.string()) +
                " >/dev/null 2>&1");
  });
}

// The address is built from folder_ because the parameter has been moved from by then; folder_
// must therefore be declared before address_.
OwnPulseServer::OwnPulseServer(std::filesystem::path folder)
    : folder_(std::move(folder)), address_("unix:" + (folder_ / "native").string()) {
  std::filesystem::create_directories(folder_ / "state");
  // The order matters: the remapped source needs mic_feed to exist, and the defaults need their
  // devices. Sound played into mic_feed comes out of parlix_mic. The temporary stream closes at
  // the end of the statement, so the file is complete before start().
  std::ofstream(folder_ / "pulse.pa") << fmt::format(
      "load-module module-native-protocol-unix auth-anonymous=1 socket={}\n"
      "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers rate=48000 "
      "channels=2\n"
      "load-module module-null-sink sink_name=mic_feed sink_properties=device.description=MicFeed rate=48000 "
      "channels=1\n"
      "load-module module-remap-source source_name=parlix_mic master=mic_feed.monitor "
      "source_properties=device.description=TestMicrophone\n"
      "set-default-sink speakers\n"
      "set-default-source parlix_mic\n",
      (folder_ / "native").string());
}

OwnPulseServer::~OwnPulseServer() { stop(); }

bool OwnPulseServer::start() {
  const auto at = [&](const char* name) { return (folder_ / name).string(); };
  // Without daemonizing, the server stays the child that stop() signals, and the idle time of -1
  // keeps it up while no client is connected.
  daemon_ = std::make_unique<ChildProcess>(
      "/usr/bin/env",
      // Off the session bus, where the shared daemon holds the name every daemon takes.
      std::vector<std::string>{"-u", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + at("no-bus"),
                               "PULSE_RUNTIME_PATH=" + at("run"), "PULSE_STATE_PATH=" + at("state"), "pulseaudio",
                               "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no", "-n",
                               "-F", at("pulse.pa"), "--log-target=file:" + at("pulse.log")});
  if (!daemon_->started()) return false;
  // A started process may not have its socket yet, so readiness is judged by a pactl call that
  // succeeds.
  const std::string answers = "PULSE_SERVER=" + shell_quote(address_) + " pactl info >/dev/null 2>&1";
  return eventually([&] { return run_command(answers).status == 0; });
}

void OwnPulseServer::stop() {
  // Null before start() and after an earlier stop(), so the destructor can follow an explicit
  // stop.
  if (!daemon_) return;
  daemon_->send_signal(SIGTERM);
  daemon_->wait_exit(kWaitBound);
  daemon_.reset();
}

int OwnPulseServer::own_clients() const {
  // The trailing space separates the variable from the pactl command that is appended to it.
  return own_entries("PULSE_SERVER=" + shell_quote(address_) + " ", "clients");
}

int OwnPulseServer::own_source_outputs() const {
  return own_entries("PULSE_SERVER=" + shell_quote(address_) + " ", "source-outputs");
}

}  // namespace parlix::testing

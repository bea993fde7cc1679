// The application's resident memory over a long meeting recording. It runs the application's
// own setup step over the platform fakes, in a temporary home, with the speech services on a
// fake server on 127.0.0.1 (in a child process), and records a meeting through the command dispatcher as the page
// does: the fake microphone hands out its tone at full speed, held back only until the recorder
// has taken what it got (at most kLead ahead), so hours of audio pass in minutes.
//   recording_memory [MINUTES]   (default 120, at most 120: the recording stops itself at its
//                                 2-hour cap; shorter ones are stopped through the command)
// Prints the idle resident memory (VmRSS) before the recording, the peak while it runs and
// ends, the memory once the session is finished (both with what they are made of), the growth
// over idle against the goal of 20 MB, and how long it took.
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/commands/command_dispatcher.h"
#include "app/main_thread.h"
#include "app/setup/desktopless_surface.h"
#include "app/setup/setup_step.h"
#include "base/task_pool.h"
#include "library/settings_file.h"
#include "load_average.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/platform.h"
#include "recording/audio.h"
#include "recording/meeting_recording.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"

namespace {

using namespace parlix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;  // the fake microphone: mono at the meeting rate
// How far the microphone may run ahead of what the recorder has taken. The mixer collects every
// 100 ms, so this bounds the speed (to about ten times the lead per second) and adds up to
// that much audio in flight to the figures (about 0.6 MB a second of lead, mono plus stereo).
constexpr auto kLead = std::chrono::seconds(3);
constexpr double kGoalMb = 20.0;

// VmRSS or VmHWM of this process in kB, 0 when unreadable.
long status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// What the resident memory is made of: anonymous pages (heap, stacks) and pages of mapped
// files (code), and of the heap what is in use and what malloc keeps free.
std::string make_up() {
  const struct mallinfo2 heap = ::mallinfo2();
  return fmt::format("anonymous {:.1f} MB, files {:.1f} MB; heap in use {:.1f} MB, kept free {:.1f} MB",
                     mb(status_kb("RssAnon")), mb(status_kb("RssFile")),
                     static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0),
                     static_cast<double>(heap.fordblks) / (1024.0 * 1024.0));
}

// HOME and the XDG folders inside a fresh folder, removed at the end.
class TempHome {
 public:
  TempHome() {
    std::string templ = (fs::temp_directory_path() / "parlix-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root_ = templ;
    for (const auto& [name, relative] : {std::pair{"HOME", "home"},
                                         {"XDG_CONFIG_HOME", "home/.config"},
                                         {"XDG_STATE_HOME", "home/.local/state"},
                                         {"XDG_DATA_HOME", "home/.local/share"},
                                         {"XDG_CACHE_HOME", "home/.cache"}}) {
      fs::create_directories(root_ / relative);
      ::setenv(name, (root_ / relative).c_str(), 1);
    }
  }
  ~TempHome() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  fs::path config_dir() const { return root_ / "home/.config"; }

 private:
  fs::path root_;
};

// What the recording has reached, from its events; the microphone waits on it.
class Progress {
 public:
  void taken(std::uint32_t seconds) {
    {
      std::lock_guard lock(mutex_);
      seconds_ = std::max(seconds_, seconds);
    }
    changed_.notify_all();
  }
  void finished() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }
  // Holds the microphone until the recorder is at most kLead behind it; false once stopped.
  bool pace(std::uint64_t delivered, const std::stop_token& stop) {
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return stop.stop_requested() || finished_ || delivered < (std::uint64_t{seconds_} + kLead.count()) * kRate;
    });
    return !stop.stop_requested();
  }
  bool wait_taken(std::uint32_t seconds, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seconds_ >= seconds || finished_; });
  }
  bool wait_finished(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finished_; });
  }
  std::uint32_t seconds() {
    std::lock_guard lock(mutex_);
    return seconds_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t seconds_ = 0;
  bool finished_ = false;
};

// The largest VmRSS seen, sampled every 20 ms while it lives.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), status_kb("VmRSS"));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  long peak() const { return peak_; }

 private:
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

app::CommandResult call(const app::CommandDispatcher& dispatcher, const std::string& name,
                        json::Json args = json::Json::object()) {
  auto answer = std::make_shared<std::promise<app::CommandResult>>();
  auto future = answer->get_future();
  dispatcher.invoke(app::CommandArgs(name, std::move(args)),
                    [answer](app::CommandResult r) { answer->set_value(std::move(r)); });
  if (future.wait_for(30s) != std::future_status::ready) return std::unexpected("no answer to " + name);
  return future.get();
}

// The speech services' fake server in a child process of its own, so that what it holds of the
// uploads stays out of the figures. Forked before the application starts a thread.
class ServicesProcess {
 public:
  static std::optional<ServicesProcess> start() {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      serve(to_parent[1], to_child[0]);
      std::_Exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    int port = 0;
    const bool told = ::read(to_parent[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    ::close(to_parent[0]);
    ServicesProcess process(pid, to_child[1], port);
    if (!told || port <= 0) return std::nullopt;
    return process;
  }
  ServicesProcess(ServicesProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), keep_(std::exchange(other.keep_, -1)), port_(other.port_) {}
  ServicesProcess& operator=(ServicesProcess&&) = delete;
  // Closing its pipe ends the child.
  ~ServicesProcess() {
    if (keep_ >= 0) ::close(keep_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  ServicesProcess(pid_t pid, int keep, int port) : pid_(pid), keep_(keep), port_(port) {}

  // Answers like the real services until `parent` closes.
  static void serve(int tell, int parent) {
    parlix::testing::FakeHttpServer services;
    services.keep_requests(false);
    services.on("POST", "/openai/v1/audio/transcriptions",
                parlix::testing::Reply::json(R"({"text":"Dit is een testopname."})"));
    services.on(
        "POST", "/openai/v1/chat/completions",
        parlix::testing::Reply::json(R"({"choices":[{"message":{"content":"Testgesprek"}}],)"
                                     R"("usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})"));
    services.on("GET", "/updates/linux/latest.json", parlix::testing::Reply::text("", 204));
    const int port = services.port();
    (void)!::write(tell, &port, sizeof port);
    ::close(tell);
    char byte;
    while (::read(parent, &byte, 1) > 0) {
    }
  }

  pid_t pid_ = -1;
  int keep_ = -1;
  int port_ = 0;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "recording_memory: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t cap_minutes = recording::kCapSeconds / 60;
  const std::uint32_t minutes =
      argc > 1 ? std::clamp(std::atoi(argv[1]), 1, static_cast<int>(cap_minutes)) : cap_minutes;
  const std::uint32_t seconds = minutes * 60;

  TempHome home;
  const auto services = ServicesProcess::start();
  if (!services) return fail("cannot start the fake services");
  parlix::testing::ScopedHosts hosts(services->base_url());

  const fs::path storage = home.root() / "sessions";
  settings::Settings s;
  s.auto_start_defaulted = true;
  s.storage_path = storage.string();
  if (!settings::SettingsFile(home.config_dir(), std::make_shared<platform::fake::MemoryCredentialStore>())
           .save_settings(s))
    return fail("cannot write the settings");

  Progress progress;
  const platform::Platform platform = platform::make_fake_platform();
  auto microphone = std::dynamic_pointer_cast<platform::fake::FakeAudioInput>(platform.audio_input);
  if (!microphone) return fail("the fake platform has no fake microphone");
  platform::fake::FakeDevice device{
      {"fake_mic", "Fake Microphone"}, platform::fake::FakeSignal::tone(kRate, 1), platform::SampleFormat::f32, {}};
  device.feed.real_time = false;
  device.feed.batch_frames = {kRate / 10};
  device.feed.frame_limit = std::uint64_t{seconds} * kRate;
  microphone->set_inputs({device});
  microphone->set_pace(
      [&progress](std::uint64_t delivered, const std::stop_token& stop) { return progress.pace(delivered, stop); });

  app::EventEmitter emitter;
  emitter.listen("recording-time", [&progress](const app::Event& e) {
    if (e.payload.is_number_unsigned()) progress.taken(e.payload.get<std::uint32_t>());
  });
  std::atomic<int> pieces{0};
  emitter.listen("transcription", [&pieces](const app::Event&) { ++pieces; });
  std::atomic<bool> auto_stopped{false};
  emitter.listen("recording-auto-stopped", [&auto_stopped](const app::Event&) { auto_stopped = true; });
  std::string session_id;
  std::mutex session_mutex;
  emitter.listen("session-complete", [&](const app::Event& e) {
    {
      std::lock_guard lock(session_mutex);
      session_id = e.payload.value("id", "");
    }
    progress.finished();
  });

  app::OwnThreadQueue main_thread;
  TaskPool pool(8);
  app::CommandDispatcher dispatcher(pool);
  app::setup::DesktoplessSurface surface;
  auto running = app::setup::run_setup({
      .platform = platform,
      .config_dir = home.config_dir(),
      .emitter = emitter,
      .main_thread = main_thread,
      .dispatcher = dispatcher,
      .shell = surface,
  });
  if (auto stored = call(dispatcher, "store_api_key", {{"vendor", "groq"}, {"apiKey", "gsk_bench_key_0123456789"}});
      !stored)
    return fail("store_api_key: " + stored.error());
  // The start-up tasks (warm-up, prompt cache, update check) settle first.
  std::this_thread::sleep_for(3s);
  const long idle = status_kb("VmRSS");
  fmt::print("load average: {}\n", bench::load_line());
  fmt::print("idle: {:.1f} MB ({})\n", mb(idle), make_up());
  std::fflush(stdout);

  PeakSampler sampler;
  const auto begin = Steady::now();
  const auto started = call(dispatcher, "toggle_recording");
  if (!started || *started != json::Json(true))
    return fail("toggle_recording did not start: " + (started ? started->dump() : started.error()));

  // Each minute of audio taken gets a line, so a long run shows where it is.
  for (std::uint32_t at = 60; at <= seconds; at += 60) {
    if (!progress.wait_taken(at, 120s)) return fail(fmt::format("the recorder stalled at {} s", progress.seconds()));
    if (at % 600 == 0 || at == seconds)
      fmt::print("  {} min recorded after {:.0f} s, {:.1f} MB\n", at / 60,
                 std::chrono::duration<double>(Steady::now() - begin).count(), mb(status_kb("VmRSS")));
    std::fflush(stdout);
  }
  const bool by_cap = seconds >= recording::kCapSeconds;
  if (!by_cap) {
    const auto stopped = call(dispatcher, "toggle_recording");
    if (!stopped || *stopped != json::Json(false))
      return fail("toggle_recording did not stop: " + (stopped ? stopped->dump() : stopped.error()));
  }
  if (!progress.wait_finished(300s)) return fail("the session did not finish");
  if (!running->shut_down(60s)) return fail("the recording thread did not end");
  const double took = std::chrono::duration<double>(Steady::now() - begin).count();
  const long final_rss = status_kb("VmRSS");
  const long peak = std::max(sampler.peak(), final_rss);

  std::string id;
  {
    std::lock_guard lock(session_mutex);
    id = session_id;
  }
  std::error_code ec;
  const auto mp3_size = fs::file_size(storage / (id + ".mp3"), ec);
  fmt::print(
      "recorded {} min of audio in {:.1f} s ({:.0f}x real time), stopped {}; {} pieces transcribed, "
      "MP3 {:.1f} MB, session \"{}\"\n",
      minutes, took, seconds / took,
      by_cap ? (auto_stopped ? "by the 2-hour cap" : "(cap expected, not seen)") : "through toggle_recording",
      pieces.load(), ec ? 0.0 : static_cast<double>(mp3_size) / (1024.0 * 1024.0), id);
  fmt::print("peak: {:.1f} MB (+{:.1f} MB over idle)\n", mb(peak), mb(peak - idle));
  fmt::print("final: {:.1f} MB (+{:.1f} MB over idle; {})\n", mb(final_rss), mb(final_rss - idle), make_up());
  const bool met = mb(peak - idle) <= kGoalMb;
  fmt::print("goal: within {:.0f} MB of idle: {} (microphone up to {} s ahead of the recorder)\n", kGoalMb,
             met ? "met" : "NOT met", kLead.count());
  fmt::print("load average: {}\n", bench::load_line());
  running.reset();
  return 0;
}

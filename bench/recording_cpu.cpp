// The CPU a meeting recording costs the app, beside `parec | lame` doing the same capture and
// encoding, the sound server's own CPU counted on both sides. Two sources settings, each run
// on both sides: the microphone only (the app's default), and the microphone with the system
// sound (the default sink's monitor) mixed in. Both sides write what the app writes, a 48 kHz
// stereo MP3 at 128 kbit/s and LAME quality 4: `parec` takes the microphone as stereo (the server
// doubles the mono source, as the app does itself), and for both sources a second `parec` takes
// the monitor and `sox -m` mixes the two before `lame`. Noise is played into the microphone and
// the speakers for the whole run (by processes measured on neither side, though the server's
// work for them is in both sides' server figure), so the encoders work on sound rather than
// silence. Starts the shipped app in a throw-away home (its settings made as at a first start,
// set up, transcribing to a closed port), waits until the page has answered its first command,
// starts a recording with the toggle hotkey (Alt+R through xdotool), and measures the CPU time
// of the app and every process it started, and of the sound server, over SECONDS with the
// window shown, then again with the window unmapped (hidden); then the pipeline on the same
// sources for as long. Prints each as a share of one core and the app's ratios beside the goals
// (shown at most 3x, hidden at most 2x, the server's CPU counted on both sides). Needs the test
// services:
//   scripts/with-services build/bench/recording_cpu [--app PATH] [--seconds N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_run.h"
#include "load_average.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace bench;

constexpr double kShownGoal = 3.0;
constexpr double kHiddenGoal = 2.0;

struct Options {
  fs::path app = PARLIX_APP_PATH;
  int seconds = 20;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (a == "--app")
      o.app = argv[++i];
    else if (a == "--seconds")
      o.seconds = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    else
      return std::nullopt;
  }
  return o.seconds > 0 ? std::optional(o) : std::nullopt;
}

// User and system CPU seconds of the processes so far.
double cpu_seconds(const std::vector<pid_t>& pids) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const pid_t pid : pids) {
    const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n == 14) utime = std::stoull(field);
      if (n == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

std::string name_of(pid_t pid) {
  std::string name = slurp(fmt::format("/proc/{}/comm", pid));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

struct Share {
  double processes = 0;  // the processes below the root, as a share of one core
  std::string parts;     // by process: "parlix 2.1%, WebKitWebProces 1.5%"
  double server = 0;     // the sound server over the same time
};

// What the processes below `root`, and the sound server, used over `seconds` from now.
Share core_share(pid_t root, int seconds, pid_t server) {
  const auto pids = process_tree(root);
  std::vector<double> before;
  for (const pid_t p : pids) before.push_back(cpu_seconds({p}));
  const double server_before = cpu_seconds({server});
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  Share out;
  out.server = (cpu_seconds({server}) - server_before) / wall;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const double share = (cpu_seconds({pids[i]}) - before[i]) / wall;
    out.processes += share;
    out.parts += fmt::format("{}{} {:.1f}%", out.parts.empty() ? "" : ", ", name_of(pids[i]), share * 100);
  }
  return out;
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The test services' sound server: the pulseaudio process started with this run's PULSE_SERVER.
std::optional<pid_t> sound_server() {
  const char* server = std::getenv("PULSE_SERVER");
  if (!server) return std::nullopt;
  const std::string wanted = fmt::format("PULSE_SERVER={}", server);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (name_of(pid) != "pulseaudio") continue;
    std::string environ_text = slurp(entry.path() / "environ");
    std::replace(environ_text.begin(), environ_text.end(), '\0', '\n');
    if (("\n" + environ_text).find("\n" + wanted + "\n") != std::string::npos) return pid;
  }
  return std::nullopt;
}

// The app's settings as a set-up user has them, transcribing nowhere (the pieces fail at once),
// recording the system sound or not.
bool prepare_settings(const fs::path& home, bool system_sound) {
  const parlix::settings::SettingsFile file(home / ".config",
                                            std::make_shared<parlix::platform::fake::MemoryCredentialStore>());
  auto s = file.load_settings();
  if (!s) return false;
  s->setup_complete = true;
  s->transcription_vendor = "custom";
  s->custom_transcription_url = "http://127.0.0.1:9/v1";
  s->record_system_audio = system_sound;
  return file.save_settings(*s).has_value();
}

bool recording_runs(const fs::path& storage) {
  std::error_code ec;
  if (!fs::is_directory(storage, ec)) return false;
  for (const auto& e : fs::directory_iterator(storage, ec))
    if (e.path().extension() == ".mp3" && fs::file_size(e.path(), ec) > 0) return true;
  return false;
}

struct AppShares {
  Share shown, hidden;
};

// One recording of the app in a fresh home, the window shown and then hidden; nullopt on failure.
std::optional<AppShares> measure_app(const Options& options, bool system_sound, pid_t server) {
  const auto made = make_home("recording-cpu");
  if (!made) return std::nullopt;
  const fs::path home = *made;
  const auto storage = app_storage_folder(home);
  if (!storage || !prepare_settings(home, system_sound)) {
    std::fputs("cannot make the app's settings\n", stderr);
    fs::remove_all(home);
    return std::nullopt;
  }
  const fs::path log_file = home / ".local/state/Parlix/debug.log";
  const auto pid = spawn(options.app, {}, app_environment(home));
  if (!pid) {
    std::perror("posix_spawn");
    fs::remove_all(home);
    return std::nullopt;
  }
  const auto fail = [&](const char* why) -> std::optional<AppShares> {
    std::fprintf(stderr, "%s; the app's log:\n%s", why, slurp(log_file).c_str());
    stop(*pid);
    fs::remove_all(home);
    return std::nullopt;
  };
  const auto wait_for = [&](const auto& done) {
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (Clock::now() > limit || exited(*pid)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  if (!wait_for([&] { return slurp(log_file).find(kReadyLine) != std::string::npos; }))
    return fail("the page did not answer a command within 60 s");
  // The hotkeys are grabbed once the settings are read; try the toggle until a recording runs.
  if (!wait_for([&] {
        (void)!std::system("xdotool key alt+r");
        const auto limit = Clock::now() + std::chrono::seconds(5);
        while (!recording_runs(*storage) && Clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return recording_runs(*storage);
      }))
    return fail("no recording started within 60 s");
  // Let the start settle (the cue, the first events) before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  AppShares out;
  out.shown = core_share(*pid, options.seconds, server);
  std::istringstream windows(run_output(fmt::format("xdotool search --onlyvisible --pid {}", *pid)));
  int unmapped = 0;
  for (std::string id; windows >> id; ++unmapped) (void)!std::system(("xdotool windowunmap " + id).c_str());
  if (unmapped == 0) return fail("no window of the app to hide");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out.hidden = core_share(*pid, options.seconds, server);
  const bool both = slurp(log_file).find("System audio capture disabled") == std::string::npos;
  stop(*pid);
  fs::remove_all(home);
  if (both != system_sound) {
    std::fputs(system_sound ? "the app did not record the system sound\n" : "the app recorded the system sound\n",
               stderr);
    return std::nullopt;
  }
  return out;
}

// The same capture and encoding without the app: 48 kHz stereo, 128 kbit/s at LAME quality 4.
std::optional<Share> measure_pipeline(int seconds, bool system_sound, pid_t server) {
  const fs::path work = fs::temp_directory_path() / fmt::format("parlix-recording-cpu-{}", ::getpid());
  fs::create_directories(work);
  const std::string raw = "-t raw -r 48000 -e signed -b 16 -c 2";
  const std::string lame = "lame --quiet -r -s 48 --bitwidth 16 -m j -b 128 -q 4 - out.mp3";
  const std::string command =
      system_sound ? fmt::format(
                         "cd {} && mkfifo mic system || exit 1; "
                         "parec --format=s16le --rate=48000 --channels=2 -d @DEFAULT_SOURCE@ > mic & "
                         "parec --format=s16le --rate=48000 --channels=2 -d @DEFAULT_MONITOR@ > system & "
                         "sox -q -m {} mic {} system {} - | {}",
                         work.string(), raw, raw, raw, lame)
                   : fmt::format("cd {} && parec --format=s16le --rate=48000 --channels=2 -d @DEFAULT_SOURCE@ | {}",
                                 work.string(), lame);
  const auto pipeline = spawn("/bin/sh", {"-c", command}, app_environment(fs::temp_directory_path()));
  if (!pipeline) {
    std::perror("posix_spawn");
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Share share = core_share(*pipeline, seconds, server);
  for (const pid_t p : process_tree(*pipeline)) ::kill(p, SIGTERM);
  int status = 0;
  ::waitpid(*pipeline, &status, 0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return share;
}

std::string percent(double share) { return fmt::format("{:.1f}%", share * 100); }

void print_ratio(const char* what, const Share& app, const Share& reference, double goal) {
  const double ratio = (app.processes + app.server) / (reference.processes + reference.server);
  fmt::print("  app, {:14} {} + server {}  {:.2f}x (goal <= {}: {})  ({})\n", what, percent(app.processes),
             percent(app.server), ratio, goal, ratio <= goal ? "met" : "NOT MET", app.parts);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: recording_cpu [--app PATH] [--seconds N]\n", stderr);
    return 2;
  }
  if (!services_present("recording_cpu")) return 2;
  const auto server = sound_server();
  if (!server) {
    std::fputs("cannot find the test services' sound server\n", stderr);
    return 2;
  }
  // Sound on both sources until the end: quiet pink noise, as a room and a call would give.
  const auto sound = spawn("/bin/sh",
                           {"-c",
                            "sox -q -n -t raw -r 48000 -e signed -b 16 -c 1 - synth 3600 pinknoise vol 0.2 | "
                            "pacat --raw --format=s16le --rate=48000 --channels=1 -d mic_feed & "
                            "sox -q -n -t raw -r 48000 -e signed -b 16 -c 2 - synth 3600 pinknoise vol 0.2 | "
                            "pacat --raw --format=s16le --rate=48000 --channels=2 -d speakers & wait"},
                           app_environment(fs::temp_directory_path()));
  const auto stop_sound = [&] {
    if (!sound) return;
    for (const pid_t p : process_tree(*sound)) ::kill(p, SIGTERM);
    int status = 0;
    ::waitpid(*sound, &status, 0);
  };
  const std::string load_at_start = load_line();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The server's work for the noise alone, which both sides' server figure holds.
  const double idle_server = core_share(::getpid(), options->seconds / 4 + 1, *server).server;
  int status = 0;
  for (const bool system_sound : {false, true}) {
    const auto app = measure_app(*options, system_sound, *server);
    const auto reference = app ? measure_pipeline(options->seconds, system_sound, *server) : std::nullopt;
    if (!app || !reference) {
      status = 1;
      break;
    }
    fmt::print("{}, {} s each, share of one core:\n", system_sound ? "microphone and system sound" : "microphone only",
               options->seconds);
    fmt::print("  {:20} {} + server {}  ({})\n", system_sound ? "parec x2 | sox | lame" : "parec | lame",
               percent(reference->processes), percent(reference->server), reference->parts);
    print_ratio("window shown", app->shown, *reference, kShownGoal);
    print_ratio("window hidden", app->hidden, *reference, kHiddenGoal);
    fmt::print("  without the server: shown {:.2f}x, hidden {:.2f}x\n", app->shown.processes / reference->processes,
               app->hidden.processes / reference->processes);
  }
  stop_sound();
  fmt::print("the server alone, playing the noise: {}\n", percent(idle_server));
  fmt::print("load average at the start: {}, after: {}\n", load_at_start, load_line());
  return status;
}

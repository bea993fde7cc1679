// The CPU a meeting recording costs the app, beside `parec | lame` doing the same capture and
// encoding: the microphone and the system sound (the default sink's monitor), mixed and encoded
// once to a 128 kbit/s stereo MP3 (two `parec`s, `sox -m`, `lame`), as the app records both.
// Noise is played into the microphone and the speakers for the whole run (by processes measured
// on neither side), so both encoders work on sound rather than silence. Starts the shipped app
// in a throw-away home (its settings made as at a first start, set up, transcribing to a closed
// port), waits until the page has answered its first command, starts a recording with the toggle
// hotkey (Alt+R through xdotool), and measures the CPU time of the app and every process it
// started over SECONDS with the window shown, then again with the window unmapped (hidden); then
// the pipeline on the same sources for as long. Prints each as a share of one core and the app's
// ratios beside the goals (shown at most 3x, hidden at most 2x). Needs the test services:
//   scripts/with-services build/bench/recording_cpu [--app PATH] [--seconds N]
#include <signal.h>
#include <unistd.h>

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

// The share of one core the processes below `root` used over `seconds` from now, in all and by
// process ("parlix 2.1%, WebKitWebProces 1.5%").
std::pair<double, std::string> core_share(pid_t root, int seconds) {
  const auto pids = process_tree(root);
  std::vector<double> before;
  for (const pid_t p : pids) before.push_back(cpu_seconds({p}));
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double total = 0;
  std::string parts;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const double share = (cpu_seconds({pids[i]}) - before[i]) / wall;
    total += share;
    parts += fmt::format("{}{} {:.1f}%", parts.empty() ? "" : ", ", name_of(pids[i]), share * 100);
  }
  return {total, parts};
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

// The app's settings as a set-up user has them, transcribing nowhere (the pieces fail at once).
bool prepare_settings(const fs::path& home) {
  const parlix::settings::SettingsFile file(home / ".config",
                                            std::make_shared<parlix::platform::fake::MemoryCredentialStore>());
  auto s = file.load_settings();
  if (!s) return false;
  s->setup_complete = true;
  s->transcription_vendor = "custom";
  s->custom_transcription_url = "http://127.0.0.1:9/v1";
  return file.save_settings(*s).has_value();
}

bool recording_runs(const fs::path& storage) {
  std::error_code ec;
  if (!fs::is_directory(storage, ec)) return false;
  for (const auto& e : fs::directory_iterator(storage, ec))
    if (e.path().extension() == ".mp3" && fs::file_size(e.path(), ec) > 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: recording_cpu [--app PATH] [--seconds N]\n", stderr);
    return 2;
  }
  if (!services_present("recording_cpu")) return 2;
  const auto made = make_home("recording-cpu");
  if (!made) return 1;
  const fs::path home = *made;
  const auto storage = app_storage_folder(home);
  if (!storage || !prepare_settings(home)) {
    std::fputs("cannot make the app's settings\n", stderr);
    fs::remove_all(home);
    return 1;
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
  const fs::path log_file = home / ".local/state/Parlix/debug.log";
  const std::string load_at_start = load_line();
  const auto pid = spawn(options->app, {}, app_environment(home));
  if (!pid) {
    std::perror("posix_spawn");
    fs::remove_all(home);
    return 1;
  }
  const auto fail = [&](const char* why) {
    std::fprintf(stderr, "%s; the app's log:\n%s", why, slurp(log_file).c_str());
    stop(*pid);
    stop_sound();
    fs::remove_all(home);
    return 1;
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
        // Whether the key took shows in the recording that runs, not in xdotool's status.
        [[maybe_unused]] const int pressed = std::system("xdotool key alt+r");
        const auto limit = Clock::now() + std::chrono::seconds(5);
        while (!recording_runs(*storage) && Clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return recording_runs(*storage);
      }))
    return fail("no recording started within 60 s");
  // Let the start settle (the cue, the first events) before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto [shown, shown_parts] = core_share(*pid, options->seconds);
  std::istringstream windows(run_output(fmt::format("xdotool search --onlyvisible --pid {}", *pid)));
  int unmapped = 0;
  for (std::string id; windows >> id;)
    if (std::system(("xdotool windowunmap " + id).c_str()) == 0) ++unmapped;
  if (unmapped == 0) return fail("no window of the app to hide");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto [hidden, hidden_parts] = core_share(*pid, options->seconds);
  stop(*pid);
  fs::remove_all(home);

  // The same capture without the app: both sources at 48 kHz stereo, mixed and encoded once.
  const fs::path work = fs::temp_directory_path() / fmt::format("parlix-recording-cpu-{}", ::getpid());
  fs::create_directories(work);
  const std::string raw = "-t raw -r 48000 -e signed -b 16 -c 2";
  const auto pipeline =
      spawn("/bin/sh",
            {"-c", fmt::format("cd {} && mkfifo mic system || exit 1; "
                               "parec --format=s16le --rate=48000 --channels=2 -d @DEFAULT_SOURCE@ > mic & "
                               "parec --format=s16le --rate=48000 --channels=2 -d @DEFAULT_MONITOR@ > system & "
                               "sox -q -m {} mic {} system {} - | "
                               "lame --quiet -r -s 48 --bitwidth 16 -m j -b 128 - out.mp3",
                               work.string(), raw, raw, raw)},
            app_environment(fs::temp_directory_path()));
  if (!pipeline) {
    std::perror("posix_spawn");
    stop_sound();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto [reference, reference_parts] = core_share(*pipeline, options->seconds);
  for (const pid_t p : process_tree(*pipeline)) ::kill(p, SIGTERM);
  int status = 0;
  ::waitpid(*pipeline, &status, 0);
  stop_sound();
  std::error_code ec;
  fs::remove_all(work, ec);

  const auto percent = [](double share) { return fmt::format("{:.1f}%", share * 100); };
  fmt::print("load average at the start: {}, after: {}\n", load_at_start, load_line());
  fmt::print("{} s each, share of one core:\n", options->seconds);
  fmt::print("  parec x2 | sox | lame {}  ({})\n", percent(reference), reference_parts);
  fmt::print("  app, window shown     {}  {:.1f}x (goal <= {}: {})  ({})\n", percent(shown), shown / reference,
             kShownGoal, shown / reference <= kShownGoal ? "met" : "NOT MET", shown_parts);
  fmt::print("  app, window hidden    {}  {:.1f}x (goal <= {}: {})  ({})\n", percent(hidden), hidden / reference,
             kHiddenGoal, hidden / reference <= kHiddenGoal ? "met" : "NOT MET", hidden_parts);
  return 0;
}

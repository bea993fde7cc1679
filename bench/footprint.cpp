// Starts the real app in a throw-away home with a storage folder of sessions, waits until the
// page has had its first command answered (the app logs that line), then lets it idle and
// prints the resident memory of the app and of each process it started (the web engine's web
// and network processes), beside the goals: page ready within 0.5 s, all of them together under
// 300 MB after 10 s idle. Before that, with --starts N, it times N starts of the app beside N of
// a bare WebKitGTK window (this program again: a window whose web view, set up as the app's,
// loads a page of one line that sends one message and gets its answer), taken in turns, and
// prints their medians and ratio beside the goal (the app at most 1.25 times the bare window).
// Needs the test services: run it as
//   scripts/with-services build/bench/footprint [--app PATH] [--sessions N] [--idle SECONDS] [--starts N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_run.h"
#include "load_average.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace bench;

constexpr std::string_view kStartedLine = "[STARTUP] Parlix ";
constexpr double kReadyGoalSeconds = 0.5;
constexpr double kIdleGoalMb = 300;
constexpr double kStartGoalRatio = 1.25;

struct Options {
  fs::path app = PARLIX_APP_PATH;
  long sessions = 50;
  int idle_seconds = 10;
  int starts = 0;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (a == "--app")
      o.app = argv[++i];
    else if (a == "--sessions")
      o.sessions = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--idle")
      o.idle_seconds = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    else if (a == "--starts")
      o.starts = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    else
      return std::nullopt;
  }
  return o;
}

// The kB figure of one "Name:   123 kB" line of a /proc file; nullopt when absent.
std::optional<long> kb_field(const std::string& text, std::string_view name) {
  const std::string key = fmt::format("\n{}:", name);
  const std::string padded = "\n" + text;
  const auto at = padded.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(padded.c_str() + at + key.size(), nullptr, 10);
}

struct Process {
  pid_t pid;
  std::string name;
  long rss_kb = 0;
  std::optional<long> pss_kb;
};

std::optional<Process> measure(pid_t pid) {
  const std::string status = slurp(fmt::format("/proc/{}/status", pid));
  const auto rss = kb_field(status, "VmRSS");
  if (!rss) return std::nullopt;  // gone, or a zombie
  std::string name = slurp(fmt::format("/proc/{}/comm", pid));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return Process{pid, name, *rss, kb_field(slurp(fmt::format("/proc/{}/smaps_rollup", pid)), "Pss")};
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// The pages the processes hold resident together, each physical page counted once however many
// of them map it (summed VmRSS counts a shared library's pages once per process). Reading the
// frame numbers from pagemap needs CAP_SYS_ADMIN; without it they read as 0 and there is no answer.
std::optional<long> distinct_resident_kb(const std::vector<pid_t>& pids) {
  constexpr std::uint64_t kPresent = 1ull << 63;
  constexpr std::uint64_t kFrameMask = (1ull << 55) - 1;
  const long page = sysconf(_SC_PAGESIZE);
  std::unordered_set<std::uint64_t> frames;
  for (pid_t pid : pids) {
    const int fd = open(fmt::format("/proc/{}/pagemap", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::istringstream maps(slurp(fmt::format("/proc/{}/maps", pid)));
    std::string line;
    // Read in slices: the web engine reserves mappings of many gigabytes it never touches.
    std::vector<std::uint64_t> entries(64 * 1024);
    bool any_frame = false, any_present = false;
    while (std::getline(maps, line)) {
      unsigned long begin = 0, end = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) != 2 || end <= begin) continue;
      for (unsigned long first = begin / page; first < end / page;) {
        const std::size_t want = std::min<std::size_t>(entries.size(), end / page - first);
        const ssize_t got =
            pread(fd, entries.data(), want * sizeof(std::uint64_t), static_cast<off_t>(first * sizeof(std::uint64_t)));
        if (got <= 0) break;  // [vsyscall] and the like cannot be read
        const std::size_t read = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
        for (std::size_t i = 0; i < read; ++i) {
          if (!(entries[i] & kPresent)) continue;
          any_present = true;
          if (const auto frame = entries[i] & kFrameMask) {
            any_frame = true;
            frames.insert(frame);
          }
        }
        first += read;
      }
    }
    close(fd);
    if (any_present && !any_frame) return std::nullopt;
  }
  return static_cast<long>(frames.size()) * (page / 1024);
}

// The bare window: its web view set up as the app's (software drawing, the document-viewer cache
// model, a page that sends one message with a reply); writes `ready` once it has answered.
int bare_window(const fs::path& ready) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(
      content, "script-message-with-reply-received::bridge",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer ready_path) {
        JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{}");
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        std::ofstream(*static_cast<const fs::path*>(ready_path)) << "answered\n";
        return TRUE;
      }),
      const_cast<fs::path*>(&ready));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(
      view, "<!doctype html><script>window.webkit.messageHandlers.bridge.postMessage('{}')</script>", "about:blank");
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}

// Seconds from the spawn until `ready` says the first message was answered; nullopt after 60 s.
std::optional<double> time_start(const fs::path& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, const std::function<bool()>& ready) {
  const auto start = Clock::now();
  const auto pid = spawn(program, args, env);
  if (!pid) return std::nullopt;
  std::optional<double> seconds;
  while (Clock::now() < start + std::chrono::seconds(60) && !exited(*pid)) {
    if (ready()) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop(*pid);
  return seconds;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// N starts of the app and of the bare window, in turns, after one untimed start of each.
bool compare_starts(const Options& options, const fs::path& home) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path ready = home / "bare-ready";
  const fs::path log_file = home / ".local/state/Parlix/debug.log";
  std::vector<double> app, bare;
  for (int i = 0; i <= options.starts; ++i) {
    fs::remove(ready);
    const auto b =
        time_start(self, {"--bare-window", ready.string()}, app_environment(home), [&] { return fs::exists(ready); });
    fs::remove(log_file);
    const auto a = time_start(options.app, {}, app_environment(home),
                              [&] { return slurp(log_file).find(kReadyLine) != std::string::npos; });
    if (!a || !b) {
      std::fputs(a ? "the bare window did not answer within 60 s\n" : "the app did not answer within 60 s\n", stderr);
      return false;
    }
    if (i == 0) continue;  // the first start of each warms the caches
    app.push_back(*a);
    bare.push_back(*b);
  }
  const double ratio = median_of(app) / median_of(bare);
  fmt::print(
      "first answered command, median of {} starts each: app {:.3f} s, bare WebKitGTK window {:.3f} s: {:.2f}x "
      "(goal <= {}: {})\n",
      options.starts, median_of(app), median_of(bare), ratio, kStartGoalRatio, verdict(ratio <= kStartGoalRatio));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--bare-window") return bare_window(argv[2]);
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: footprint [--app PATH] [--sessions N] [--idle SECONDS]\n", stderr);
    return 2;
  }
  if (!services_present("footprint")) return 2;
  const auto made = make_home("footprint");
  if (!made) return 1;
  const fs::path home = *made;
  const auto storage = app_storage_folder(home);
  if (!storage) {
    fs::remove_all(home);
    return 1;
  }
  const fs::path make_sessions = fs::read_symlink("/proc/self/exe").parent_path() / "make_sessions";
  if (options->sessions > 0 && !run_to_end(make_sessions, {std::to_string(options->sessions), storage->string()})) {
    std::fputs("make_sessions failed\n", stderr);
    fs::remove_all(home);
    return 1;
  }
  if (options->starts > 0 && !compare_starts(*options, home)) {
    fs::remove_all(home);
    return 1;
  }
  const fs::path log_file = home / ".local/state/Parlix/debug.log";
  fs::remove(log_file);

  const std::string load_at_start = bench::load_line();
  const auto start = Clock::now();
  const auto pid = spawn(options->app, {}, app_environment(home));
  if (!pid) {
    std::perror("posix_spawn");
    fs::remove_all(home);
    return 1;
  }
  // Where the start-up time goes: the app's own start (its log opened), the web process
  // started, the page's first command answered.
  std::optional<double> logged_seconds, web_process_seconds, ready_seconds;
  const auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  const std::string children_file = fmt::format("/proc/{}/task/{}/children", *pid, *pid);
  const auto give_up = start + std::chrono::seconds(60);
  while (Clock::now() < give_up) {
    const std::string log = slurp(log_file);
    if (!logged_seconds && log.find(kStartedLine) != std::string::npos) logged_seconds = since_start();
    if (!web_process_seconds) {
      std::istringstream children(slurp(children_file));
      for (pid_t child = 0; children >> child;)
        if (slurp(fmt::format("/proc/{}/comm", child)).starts_with("WebKitWebProces"))
          web_process_seconds = since_start();
    }
    if (log.find(kReadyLine) != std::string::npos) {
      ready_seconds = since_start();
      break;
    }
    if (exited(*pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ready_seconds) {
    std::fputs("the page did not answer a command within 60 s; the app's log:\n", stderr);
    std::fputs(slurp(log_file).c_str(), stderr);
    stop(*pid);
    fs::remove_all(home);
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::seconds(options->idle_seconds));
  std::vector<Process> processes;
  const auto tree = process_tree(*pid);
  for (pid_t p : tree)
    if (auto m = measure(p)) processes.push_back(*m);
  const auto distinct_kb = distinct_resident_kb(tree);
  stop(*pid);
  fs::remove_all(home);

  fmt::print("app: {}\nsessions in the storage folder ({}): {}\nload average at the start: {}\n", options->app.string(),
             storage->string(), options->sessions, load_at_start);
  fmt::print("page ready (first command answered): {:.3f} s (goal <= {} s: {})\n", *ready_seconds, kReadyGoalSeconds,
             verdict(*ready_seconds <= kReadyGoalSeconds));
  const auto at = [](const std::optional<double>& s) {
    return s ? fmt::format("{:.3f} s", *s) : std::string("unseen");
  };
  fmt::print("  the app's log opened: {}; the web process started: {}\n", at(logged_seconds), at(web_process_seconds));
  fmt::print("resident memory after {} s idle:\n", options->idle_seconds);
  long rss = 0, pss = 0;
  bool all_pss = true;
  for (const auto& p : processes) {
    fmt::print("  {:<16} pid {:<8} VmRSS {:7.1f} MB   PSS {}\n", p.name, p.pid, mb(p.rss_kb),
               p.pss_kb ? fmt::format("{:7.1f} MB", mb(*p.pss_kb)) : std::string("unknown"));
    rss += p.rss_kb;
    if (p.pss_kb)
      pss += *p.pss_kb;
    else
      all_pss = false;
  }
  fmt::print("  total            VmRSS {:7.1f} MB   PSS {}\n", mb(rss),
             all_pss ? fmt::format("{:7.1f} MB", mb(pss)) : std::string("unknown"));
  fmt::print("total idle resident memory: {:.1f} MB (goal < {} MB: {})\n", mb(rss), kIdleGoalMb,
             verdict(mb(rss) < kIdleGoalMb));
  // The processes share most of their pages (the web engine's libraries); PSS counts each once.
  if (all_pss)
    fmt::print("total idle proportional memory (PSS): {:.1f} MB (goal < {} MB: {})\n", mb(pss), kIdleGoalMb,
               verdict(mb(pss) < kIdleGoalMb));
  if (distinct_kb)
    fmt::print("total idle resident memory, each physical page once: {:.1f} MB (goal < {} MB: {})\n", mb(*distinct_kb),
               kIdleGoalMb, verdict(mb(*distinct_kb) < kIdleGoalMb));
  else
    fmt::print("total idle resident memory, each physical page once: unknown (pagemap needs CAP_SYS_ADMIN)\n");
  return 0;
}

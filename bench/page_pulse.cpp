// What the page costs while a meeting records: the CPU of the web engine drawing the sessions
// view with its live card, the sidebar's dot and the record button, in a web view set up as the
// window's (WebKitGTK, hardware acceleration off), first shown, then hidden. The page comes from
// a test host started here over a library of one session; the recording runs on its fake
// microphone. With --still the page's animations and steps are switched off, for the floor.
// Needs the test services (Xvfb):
//   scripts/with-services build-bench/bench/page_pulse [--host PATH] [--seconds N] [--still]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "load_average.h"
#include "web_processes.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  fs::path host = "build/tests/host/parlix_test_host";
  int seconds = 20;
  bool still = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--still")
      o.still = true;
    else if (a == "--host" && i + 1 < argc)
      o.host = argv[++i];
    else if (a == "--seconds" && i + 1 < argc)
      o.seconds = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    else
      return std::nullopt;
  }
  return o;
}

// The host in a throw-away home, ended when its standard input closes.
struct Host {
  pid_t pid = -1;
  int input = -1;
  std::string url;
  fs::path home;
};

std::optional<Host> start_host(const fs::path& program) {
  Host h;
  char pattern[] = "/tmp/parlix-pulse-XXXXXX";
  if (!mkdtemp(pattern)) return std::nullopt;
  h.home = pattern;
  const fs::path storage = h.home / "Documents/Parlix";
  fs::create_directories(storage);
  std::ofstream(storage / "2025-03-14_09-30-00_Weekstart.md") << "# Weekstart\n\n**[00:00]** Goedemorgen allemaal.\n\n";
  // Close-on-exec: the web engine's processes started later must not hold the host's input open.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  h.pid = fork();
  if (h.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    setenv("HOME", h.home.c_str(), 1);
    for (const auto& [name, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                                    {"XDG_DATA_HOME", ".local/share"},
                                    {"XDG_STATE_HOME", ".local/state"},
                                    {"XDG_CACHE_HOME", ".cache"}})
      setenv(name, (h.home / sub).c_str(), 1);
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  h.input = in[1];
  std::string text;
  char buffer[4096];
  constexpr std::string_view kLine = "PARLIX_TEST_HOST ";
  while (true) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<size_t>(n));
    if (const auto at = text.find(kLine); at != std::string::npos) {
      if (const auto end = text.find('\n', at); end != std::string::npos) {
        h.url = text.substr(at + kLine.size(), end - at - kLine.size());
        break;
      }
    }
  }
  // The host keeps writing its log; nobody reads it.
  std::thread([fd = out[0]] {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  }).detach();
  return h;
}

void stop_host(Host& h) {
  close(h.input);
  waitpid(h.pid, nullptr, 0);
  fs::remove_all(h.home);
}

// CPU seconds (user and system) of a process and of its children that have been waited for.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (const char c : stat.substr(close_paren + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields from the state on: utime and stime are the 12th and 13th.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs the main loop for `seconds`, asleep while it has nothing to do.
void spin(double seconds) {
  bool done = false;
  g_timeout_add(
      static_cast<guint>(seconds * 1000),
      [](gpointer data) {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

// Runs a script in the page and answers its result as text ("" on failure).
std::string run(WebKitWebView* view, const std::string& script) {
  struct Wait {
    bool done = false;
    std::string value;
  } wait;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
            gchar* text = jsc_value_to_string(value);
            w->value = text ? text : "";
            g_free(text);
          }
          g_object_unref(value);
        }
        w->done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  return wait.value;
}

bool wait_for(WebKitWebView* view, const std::string& condition, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (run(view, "(" + condition + ") ? 'yes' : 'no'") == "yes") return true;
    spin(0.1);
  }
  return false;
}

// CPU of this process (the drawing side) and of the web processes over `seconds`, in % of a core.
std::pair<double, double> sample(double seconds) {
  const auto web = bench::web_processes();
  double web_before = 0;
  for (const pid_t p : web) web_before += cpu_seconds(p);
  const double ui_before = cpu_seconds(getpid());
  const auto start = Clock::now();
  spin(seconds);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double web_after = 0;
  for (const pid_t p : web) web_after += cpu_seconds(p);
  return {100 * (cpu_seconds(getpid()) - ui_before) / wall, 100 * (web_after - web_before) / wall};
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: page_pulse [--host PATH] [--seconds N] [--still]\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  gtk_init(nullptr, nullptr);
  auto host = start_host(options->host);
  if (!host) {
    std::fprintf(stderr, "cannot start the test host %s\n", options->host.c_str());
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options->still) {
    WebKitUserStyleSheet* still = webkit_user_style_sheet_new(
        "*, *::before, *::after { animation: none !important; transition: none !important; }",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, still);
    webkit_user_style_sheet_unref(still);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  // As the window has it: the engine draws in software.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, host->url.c_str());
  int status = 1;
  if (!wait_for(view, "document.querySelector('.root')", 60)) {
    std::fputs("the page did not load\n", stderr);
  } else {
    run(view, "localStorage.setItem('kem-onboarded', '1'); location.reload(); 1");
    spin(1);
    if (!wait_for(view, "document.querySelector('.tools .record')", 60)) {
      std::fputs("the sessions view did not show\n", stderr);
    } else {
      run(view, "document.querySelector('.tools .record').click(); 1");
      if (!wait_for(view, "document.querySelector('.live-card') && document.querySelector('.sidebar .status')", 60)) {
        std::fputs("the recording did not start\n", stderr);
      } else {
        spin(3);
        const std::string load = bench::load_line();
        const auto [ui_shown, web_shown] = sample(options->seconds);
        gtk_widget_hide(window);
        spin(2);
        const auto [ui_hidden, web_hidden] = sample(options->seconds);
        const std::string seen_hidden = run(view, "document.visibilityState");
        gtk_widget_show(window);
        spin(1);
        run(view, "document.querySelector('.live-card .stop')?.click(); 1");
        spin(2);
        fmt::print("| page while recording{} | web process | drawing side | together |\n",
                   options->still ? " (still)" : "");
        fmt::print("| --- | --- | --- | --- |\n");
        fmt::print("| window shown | {:.1f}% | {:.1f}% | {:.1f}% |\n", web_shown, ui_shown, web_shown + ui_shown);
        fmt::print("| window hidden | {:.1f}% | {:.1f}% | {:.1f}% |\n", web_hidden, ui_hidden, web_hidden + ui_hidden);
        fmt::print(
            "(% of one core over {} s each; load average {} at the start; the page saw itself \"{}\" while hidden)\n",
            options->seconds, load, seen_hidden);
        std::fflush(stdout);
        status = 0;
      }
    }
  }
  gtk_widget_destroy(window);
  stop_host(*host);
  return status;
}

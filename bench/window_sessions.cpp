// The sessions view with a small and a large library in the application's own window
// (WebKitGTK, hardware acceleration off, the page on parlix://localhost/ and its bridge the
// window's script-message handler with reply), over the real core and the setup step on the
// platform fakes, with the outside services on a fake server: start to first rows, the web
// process's and the core's memory once they show, then, once the core's own work after the
// start is done (the time until then is printed), a rename through the title dialog (the
// longest gap between frames, and the frame that shows the new title), a jump to the end, one
// session opened, a search as the user types and its clearing. Each library is made by
// make_sessions and left to settle; each run starts the window over it once, to first rows and
// until its page is ready and the words of the library are indexed (the very first start), then
// again as on a later day, the start measured; a process of its own for
// each start, medians of three. Prints the table with each ratio beside its goal.
// Needs the test services (Xvfb and a session bus):
//   scripts/with-services build-bench/bench/window_sessions [--small 100] [--large 10000[,100000...]]
//     [--runs 3] [--make PATH] [--keep FOLDER]
// --large may name several sizes, each measured against the small one in the same run. With
// --keep, each size's library is made once into FOLDER/<count> and each run's home gets a
// copy of it (a library of 100,000 sessions takes minutes to make, a dozen seconds to copy).
// A copy, not hard links: each file has one name, as the app writes them (the core trusts the
// folder's watch only for files of one name and checks the others' stamps at every search).
// With --trace first, the large library's last run also prints its page's gaps between frames,
// its bridge calls and when each outcome timed was in the document (ms from the page's
// navigation).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/bridge/app_context.h"
#include "app/bridge/event_emitter.h"
#include "app/bridge/page_scheme.h"
#include "app/commands/command_dispatcher.h"
#include "app/gtk/gtk_shell_surface.h"
#include "app/gtk/page_window.h"
#include "app/gtk/shell.h"
#include "app/session_audio.h"
#include "app/session_audio_server.h"
#include "app/settings_snapshot.h"
#include "app/setup/setup_step.h"
#include "base/json.h"
#include "base/task_pool.h"
#include "library/config_dir.h"
#include "load_average.h"
#include "platform/platform.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"
#include "support/web_view_js.h"
#include "web_processes.h"

namespace {

namespace fs = std::filesystem;
using namespace parlix;
using Clock = std::chrono::steady_clock;
using json::Json;

// Files younger than this are read again at each call and left out of the index
// (SessionLibrary::kSettleTime and a margin): a library a user starts with is older.
constexpr auto kSettle = std::chrono::milliseconds(2500);
// Bounds of the waits, for a real fault only: ten thousand sessions take seconds.
constexpr auto kWait = std::chrono::minutes(2);

// Notes, in the page, when the first frame with a row begins (from the page's navigation, and
// the time origin that is measured from), and sets the page up as a user who has onboarded.
constexpr const char* kPageScript = R"JS(
localStorage.setItem('kem-onboarded', '1');
window.__errors = [];
addEventListener('error', (e) => window.__errors.push(String(e.message)));
addEventListener('unhandledrejection', (e) => window.__errors.push(String(e.reason)));
for (const level of ['error', 'warn']) {
  const write = console[level].bind(console);
  console[level] = (...args) => {
    window.__errors.push(args.map(String).join(' '));
    write(...args);
  };
}
(() => {
  const seen = new MutationObserver(() => {
    if (!document.querySelector('.session-item')) return;
    seen.disconnect();
    requestAnimationFrame(() => {
      window.__rowsDrawnAt = performance.now();
      window.__timeOrigin = performance.timeOrigin;
    });
  });
  seen.observe(document, { subtree: true, childList: true });
})();
// Does what `act` does and resolves with the ms from then to the start of the first frame that
// draws what `done` looks for (-1 after 110 s).
window.__timeTo = (act, done) =>
  new Promise((resolve) => {
    const t0 = performance.now();
    let found = false;
    const check = () => {
      if (found || !done()) return;
      found = true;
      (window.__marks ??= []).push(['done', Math.round(performance.now())]);
      seen.disconnect();
      requestAnimationFrame(() => resolve(performance.now() - t0));
    };
    const seen = new MutationObserver(check);
    seen.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    setTimeout(() => !found && (seen.disconnect(), resolve(-1)), 110000);
    act();
    check();
  });
)JS";

// With --trace: the page's gaps between frames longer than 50 ms, and each bridge call (its
// command, when it was sent, when its reply resolved and the reply's length), ms from the
// page's navigation.
constexpr const char* kTraceScript = R"JS(
(() => {
  const gaps = (window.__gaps = []);
  let last = performance.now();
  const frame = () => {
    const now = performance.now();
    if (now - last > 50) gaps.push([Math.round(last), Math.round(now)]);
    last = now;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const calls = (window.__calls = []);
  const handler = window.webkit.messageHandlers.parlix;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    const sent = performance.now();
    const what = JSON.parse(message);
    return post(message).then((reply) => {
      const length = reply?.length ?? reply?.byteLength;
      calls.push([what.cmd ?? what.shell ?? what.listen, Math.round(sent), Math.round(performance.now()), length]);
      return reply;
    });
  };
})();
)JS";

// ---- one start, in a process of its own ----

double rss_mb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// The process's unique memory: the pages no other process shares (MB).
double uss_mb(pid_t pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  double kb = 0;
  while (std::getline(rollup, line))
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
      kb += std::stod(line.substr(line.find(':') + 1));
  return kb / 1024;
}

Json js(WebKitWebView* view, const std::string& body) { return parlix::testing::run_js(view, body); }

// The CPU time this process has used, all its threads (ms).
double cpu_ms() {
  std::ifstream stat("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  // After the command's closing parenthesis: state, then fields 4.. ; utime and stime are 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs the loop until the core's work after the start (the salvage reading the library in the
// background, the summary jobs) is done: less than a tenth of a core over half a second. The
// moves that follow are then the page's, not a share of the machine with that work. Answers how
// long it took (ms).
double until_quiet() {
  const auto start = Clock::now();
  constexpr auto kSpan = std::chrono::milliseconds(500);
  while (Clock::now() - start < kWait) {
    const double before = cpu_ms();
    parlix::testing::pump_for(kSpan);
    if (cpu_ms() - before < 0.1 * static_cast<double>(kSpan.count())) break;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Asks the page every 50 ms until the condition holds.
bool wait_for(WebKitWebView* view, const std::string& condition) {
  const auto end = Clock::now() + kWait;
  while (Clock::now() < end) {
    if (js(view, "return !!(" + condition + ");") == true) return true;
    parlix::testing::pump_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "waited for %s; the page's errors and warnings: %s\n", condition.c_str(),
               js(view, "return window.__errors;").dump().c_str());
  return false;
}

// Renames the second row through its title dialog, as a user does, and answers the longest gap
// between frames from the Enter until the new title shows and a second after, and the time from
// the Enter to the frame that shows the new title (ms), or negative numbers when a step did not
// happen.
std::pair<double, double> rename(WebKitWebView* view, const std::string& title) {
  js(view, R"JS(
    const row = document.querySelectorAll('.session-item')[1];
    if (!row.querySelector('.menu')) row.querySelector('.actions').click();
  )JS");
  if (!wait_for(view, "document.querySelector('.session-item .menu')")) return {-1, -1};
  js(view,
     "[...document.querySelectorAll('.menu button')].find((b) => b.textContent.trim() === 'Edit title').click();");
  if (!wait_for(view, R"(document.querySelector('[data-dialog="title"] input'))")) return {-1, -1};
  const std::string quoted = Json(title).dump();
  js(view, R"JS(
    const input = document.querySelector('[data-dialog="title"] input');
    input.value = )JS" +
               quoted +
               R"JS(;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  )JS");
  const Json longest = js(view, "const title = " + quoted + ";" + R"JS(
    await new Promise((resolve) => requestAnimationFrame(resolve));
    let longest = 0;
    let last = performance.now();
    let going = true;
    let shown = -1;
    const frame = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (going) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    shown = await window.__timeTo(
      () =>
        document
          .querySelector('[data-dialog="title"] input')
          .dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })),
      () => [...document.querySelectorAll('.session-item .title')].some((e) => e.textContent === title),
    );
    await new Promise((resolve) => setTimeout(resolve, 1000));
    going = false;
    return [longest, shown];
  )JS");
  if (!longest.is_array()) return {-1, -1};
  return {longest[0].get<double>(), longest[1].get<double>()};
}

// The ms from an action to the first frame that draws what it asked for (-1 when it never did).
double time_to(WebKitWebView* view, const std::string& act, const std::string& done) {
  const Json ms = js(view, "return await window.__timeTo(() => { " + act + " }, () => " + done + ");");
  return ms.is_number() ? ms.get<double>() : -1;
}

// A jump to the end, one session opened, a search as the user types and its clearing, each
// timed to the frame that draws its outcome. The library is make_sessions': "Overleg N" for
// each third N, newest (highest N) first; the oldest session is N = 0. The search is cleared
// once its count came: while the core counts a rare text through a large library, it shares the
// machine with the page, and what the page does meanwhile would measure the count.
void list_moves(WebKitWebView* view) {
  const std::string type =
      "const input = document.querySelector('.search input');"
      " const type = (text) => { input.value = text; input.dispatchEvent(new Event('input',"
      " { bubbles: true })); };";
  const std::string first_title = "(document.querySelector('.session-item .title')?.textContent ?? '')";
  const std::string newest = js(view, "return " + first_title + ";").dump();
  fmt::print("jump_to_end {:.1f}\n",
             time_to(view, "const v = document.querySelector('.sessions-view'); v.scrollTop = v.scrollHeight;",
                     "[...document.querySelectorAll('.session-item .title')].some((t) => t.textContent === "
                     "'Overleg 0')"));
  fmt::print("open_one {:.1f}\n",
             time_to(view, "[...document.querySelectorAll('.session-item')].at(-1).querySelector('.title').click();",
                     "document.querySelector('.session-item.expanded .body')?.textContent.trim().length > 0"));
  // "Overleg 5", then a key more: the first row of "Overleg 51" is a session the first search
  // did not show first.
  time_to(view, type + " type('Overleg 5');", first_title + ".startsWith('Overleg 5')");
  fmt::print("search_typed {:.1f}\n",
             time_to(view, type + " type('Overleg 51');", first_title + ".startsWith('Overleg 51')"));
  wait_for(view, "!document.querySelector('.library[data-counting]')");
  fmt::print("search_cleared {:.1f}\n",
             time_to(view, "document.querySelector('.search .clear').click();", first_title + " === " + newest));
}

// What a start measured, one "name value" line each on standard output.
int run_start(const std::string& mode, bool trace) {
  const auto started = std::chrono::system_clock::now();
  const auto context = app_context::build_app_context();
  if (!context) return 1;
  parlix::testing::FakeHttpServer services;
  parlix::testing::ScopedHosts hosts(services.base_url());
  services.on("GET", "/updates/linux/latest.json", parlix::testing::Reply::text("", 204));
  auto pool = std::make_unique<TaskPool>();
  app::CommandDispatcher dispatcher(*pool);
  app::EventEmitter emitter;
  app::gtk::ShellOptions options;
  options.app_id = "com.parlix.bench.windowsessions";
  app::gtk::Shell shell(options, dispatcher, emitter);
  if (shell.register_instance() != app::gtk::Instance::primary) {
    std::fputs("another instance holds the bench's name\n", stderr);
    return 1;
  }
  std::stop_source shutdown;
  auto audio =
      session_audio::Server::create([] { return session_audio::storage_dir_from_settings(app::user_settings_file()); },
                                    std::string(page_scheme::kOrigin));
  if (!audio) return 1;
  const platform::Platform platform = platform::make_fake_platform();
  shell.set_window_options(app::gtk::page_window_options(*context, {(*audio)->origin(), (*audio)->base_url()}));
  shell.build_window();
  WebKitWebView* view = shell.window()->web_view();
  // Before the page's document starts: its load waits for the page scheme, answered from this
  // loop, which has not run yet.
  WebKitUserScript* script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
  if (trace) {
    script = webkit_user_script_new(kTraceScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
  }
  app::gtk::GtkShellSurface surface(shell);
  auto running = app::setup::run_setup({
      .platform = platform,
      .config_dir = config_dir::user_config_dir(),
      .cache_dir = config_dir::app_dir(config_dir::user_cache_dir()),
      .emitter = emitter,
      .main_thread = shell.main_thread(),
      .dispatcher = dispatcher,
      .shell = surface,
      .audio_base_url = (*audio)->base_url(),
      .shutdown = shutdown,
  });
  g_application_activate(G_APPLICATION(shell.application()));

  if (!wait_for(view, "window.__rowsDrawnAt !== undefined")) return 1;
  const Json drawn = js(view, "return [window.__rowsDrawnAt, window.__timeOrigin];");
  const double in_page = drawn[0].get<double>();
  const double epoch_ms = std::chrono::duration<double, std::milli>(started.time_since_epoch()).count();
  fmt::print("rows_in_page {:.1f}\n", in_page);
  fmt::print("rows_from_start {:.1f}\n", drawn[1].get<double>() + in_page - epoch_ms);
  if (mode == "first") {
    // What the start does after its first screen ends before the later start.
    if (!wait_for(view, R"(document.querySelector('.root[data-ready="true"]'))")) return 1;
    parlix::testing::pump_for(std::chrono::seconds(2));
    // And the words of the library are indexed, as by a later day.
    const fs::path cache = config_dir::app_dir(config_dir::user_cache_dir());
    const auto indexed = [&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(cache, ec))
        if (entry.path().extension() == ".words") return true;
      return false;
    };
    const auto waited = std::chrono::steady_clock::now();
    while (!indexed() && std::chrono::steady_clock::now() - waited < std::chrono::minutes(5))
      parlix::testing::pump_for(std::chrono::milliseconds(200));
    fmt::print("words_indexed {:.1f}\n",
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - waited).count());
  } else {
    if (!wait_for(view, R"(document.querySelector('.root[data-ready="true"]'))")) return 1;
    parlix::testing::pump_for(std::chrono::seconds(2));
    double web = 0;
    double web_unique = 0;
    for (const pid_t p : bench::web_processes()) {
      web += rss_mb(p);
      web_unique += uss_mb(p);
    }
    fmt::print("web_rss {:.1f}\n", web);
    fmt::print("web_uss {:.1f}\n", web_unique);
    fmt::print("core_rss {:.1f}\n", rss_mb(getpid()));
    fmt::print("rows_drawn {}\n", js(view, "return document.querySelectorAll('.session-item').length;").dump());
    fmt::print("core_quiet {:.1f}\n", until_quiet());
    const auto [longest, shown] = rename(view, "Hernoemd");
    fmt::print("rename {:.1f}\n", longest);
    fmt::print("rename_shown {:.1f}\n", shown);
    list_moves(view);
  }
  if (trace) {
    fmt::print("trace {} start: frame gaps over 50 ms {}\n", mode, js(view, "return window.__gaps;").dump());
    fmt::print("trace {} warnings {}\n", mode, js(view, "return window.__errors;").dump());
    fmt::print("trace {} marks {}\n", mode, js(view, "return window.__marks ?? [];").dump());
    fmt::print("trace {} start: bridge calls [what, sent, resolved, reply length] {}\n", mode,
               js(view, "return window.__calls;").dump());
  }
  std::fflush(stdout);
  // The process ends here: the engine's processes end with their connection, the parent removes
  // the home, and an orderly shutdown of every worker would only make the run longer.
  std::_Exit(0);
}

// ---- the runs ----

struct Options {
  int small = 100;
  std::vector<int> large = {10000};
  int runs = 3;
  fs::path make = PARLIX_MAKE_SESSIONS_PATH;
  fs::path keep;
  bool trace = false;
};

// "10000,100000": the sizes, each above 0; empty when one is not.
std::vector<int> sizes(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    const int n = std::atoi(part.c_str());
    if (n <= 0) return {};
    out.push_back(n);
  }
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--trace") {
    o.trace = true;
    ++i;
  }
  if ((argc - i) % 2 != 0) return std::nullopt;
  for (; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--small")
      o.small = std::atoi(v);
    else if (a == "--large")
      o.large = sizes(v);
    else if (a == "--runs")
      o.runs = std::atoi(v);
    else if (a == "--make")
      o.make = v;
    else if (a == "--keep")
      o.keep = v;
    else
      return std::nullopt;
  }
  if (o.small <= 0 || o.large.empty() || o.runs <= 0) return std::nullopt;
  return o;
}

// What one start measured, and its trace lines.
struct Start {
  std::map<std::string, double> measures;
  std::vector<std::string> trace;
};

// Runs this program for one start in the home and reads its measures; its log goes to a file in
// the home, shown when the start fails.
std::optional<Start> start_in(const fs::path& home, const std::string& mode, bool trace) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const fs::path log = home / "start.log";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (FILE* f = std::fopen(log.c_str(), "w")) dup2(fileno(f), 2);
    setenv("HOME", home.c_str(), 1);
    for (const auto& [name, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                                    {"XDG_DATA_HOME", ".local/share"},
                                    {"XDG_STATE_HOME", ".local/state"},
                                    {"XDG_CACHE_HOME", ".cache"}})
      setenv(name, (home / sub).c_str(), 1);
    // WebKit's sandbox needs user namespaces, which a root container does not give.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    execl("/proc/self/exe", "window_sessions", "--start", mode.c_str(), home.c_str(), trace ? "trace" : "-", nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)), {});
    std::fprintf(stderr, "the %s start failed; the end of its log:\n%s\n", mode.c_str(),
                 logged.substr(logged.size() > 4000 ? logged.size() - 4000 : 0).c_str());
    return std::nullopt;
  }
  Start start;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("trace ")) {
      start.trace.push_back(line.substr(6));
      continue;
    }
    std::istringstream fields(line);
    std::string name;
    double value = 0;
    if (fields >> name >> value) start.measures[name] = value;
  }
  return start;
}

// Puts a library of `count` sessions at `folder`, made there or, with --keep, copied from the
// one kept (made first when there is none), and left to settle.
bool library_in(const Options& o, int count, const fs::path& folder) {
  const auto make = [&](const fs::path& where) {
    return std::system(fmt::format("'{}' {} '{}' > /dev/null", o.make.string(), count, where.string()).c_str()) == 0;
  };
  if (o.keep.empty()) {
    if (!make(folder)) return false;
    std::this_thread::sleep_for(kSettle);
    return true;
  }
  const fs::path kept = o.keep / std::to_string(count);
  if (!fs::exists(kept)) {
    // Made aside and moved in whole: a make cut short leaves no library that looks kept.
    const fs::path making = o.keep / (std::to_string(count) + ".making");
    fs::remove_all(making);
    if (!make(making)) return false;
    fs::rename(making, kept);
    std::this_thread::sleep_for(kSettle);
  }
  fs::create_directories(folder.parent_path());
  if (std::system(fmt::format("cp -a --reflink=auto '{}' '{}'", kept.string(), folder.string()).c_str()) != 0)
    return false;
  // The copy's folder is new: a start over it a moment later would not trust its stamp.
  std::this_thread::sleep_for(kSettle);
  return true;
}

std::optional<Start> run(const Options& o, int count, bool trace) {
  char pattern[] = "/tmp/parlix-window-sessions-XXXXXX";
  if (!mkdtemp(pattern)) return std::nullopt;
  const fs::path home = pattern;
  std::optional<Start> again;
  if (library_in(o, count, home / "Documents/Parlix")) {
    if (auto first = start_in(home, "first", trace)) {
      again = start_in(home, "again", trace);
      if (again) {
        again->measures["first_rows_in_page"] = first->measures["rows_in_page"];
        again->measures["first_rows_from_start"] = first->measures["rows_from_start"];
        again->measures["words_indexed"] = first->measures["words_indexed"];
        again->trace.insert(again->trace.begin(), first->trace.begin(), first->trace.end());
      }
    }
  }
  fs::remove_all(home);
  return again;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Row {
  const char* key;
  const char* label;
  double ratio_goal;  // large against small, at most; 0 for none
  double limit;       // large alone, at most; 0 for none
};

constexpr Row kRows[] = {
    {"first_rows_from_start", "first start ever, to first rows (ms)", 2, 0},
    {"first_rows_in_page", "  in the page, from its navigation (ms)", 0, 0},
    {"rows_from_start", "start to first rows, from the window's making (ms)", 1.3, 0},
    {"rows_in_page", "start to first rows, in the page, from its navigation (ms)", 1.3, 0},
    {"web_rss", "web process memory once rows show (MB)", 0, 0},
    {"web_uss", "web process unique memory once rows show (MB)", 1.3, 0},
    {"core_rss", "parlix process memory once rows show (MB)", 1.3, 0},
    {"rows_drawn", "rows drawn", 0, 0},
    {"core_quiet", "the core's work after the start done, after (ms)", 0, 0},
    {"rename", "longest frame after a rename (ms)", 0, 100},
    {"rename_shown", "a rename, to the frame that shows the new title (ms)", 0, 100},
    {"words_indexed", "first start, its words indexed after its first screen and 2 s (ms)", 0, 0},
    {"search_typed", "search as you type, to the first results drawn (ms)", 0, 150},
    {"search_cleared", "clear a search, to the newest rows drawn (ms)", 1.3, 0},
    {"jump_to_end", "jump to the end, to the oldest row drawn (ms)", 1.3, 0},
    {"open_one", "open one session, to its text drawn (ms)", 1.3, 0},
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 5 && std::string(argv[1]) == "--start") return run_start(argv[2], argv[4] == std::string("trace"));
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: window_sessions [--trace] [--small N] [--large N] [--runs N] [--make PATH]\n", stderr);
    return 2;
  }
  const std::string load = bench::load_line();
  std::map<int, std::map<std::string, double>> medians;
  std::vector<std::string> traced;
  std::vector<int> counts = {options->small};
  counts.insert(counts.end(), options->large.begin(), options->large.end());
  for (const int count : counts) {
    std::map<std::string, std::vector<double>> all;
    for (int i = 0; i < options->runs; ++i) {
      // The trace of the largest library's last run only: tracing costs the page a little.
      const bool trace = options->trace && count == counts.back() && i == options->runs - 1;
      const auto start = run(*options, count, trace);
      if (!start) {
        std::fprintf(stderr, "a run over %d sessions failed\n", count);
        return 1;
      }
      std::string seen;
      for (const auto& [key, value] : start->measures) {
        all[key].push_back(value);
        seen += fmt::format(" {} {:.1f}", key, value);
      }
      // Progress, while the later sizes run.
      std::fprintf(stderr, "%d sessions, run %d:%s\n", count, i + 1, seen.c_str());
      for (const auto& line : start->trace) traced.push_back(fmt::format("{}: {}", count, line));
    }
    for (const auto& [key, values] : all) medians[count][key] = median(values);
  }
  const auto number = [](double v) { return v >= 100 ? fmt::format("{:.0f}", v) : fmt::format("{:.1f}", v); };
  std::string head = fmt::format("| sessions view in the window (median of {}) | {} |", options->runs, options->small);
  std::string rule = "| --- | --- |";
  for (const int count : options->large) {
    head += fmt::format(" {} | ratio |", count);
    rule += " --- | --- |";
  }
  fmt::print("{} goal, at {} |\n{} --- |\n", head, counts.back(), rule);
  for (const Row& row : kRows) {
    const double a = medians[options->small][row.key];
    std::string line = fmt::format("| {} | {} |", row.label, number(a));
    for (const int count : options->large) {
      const double b = medians[count][row.key];
      line += fmt::format(" {} | {:.2f}x |", number(b), b / a);
    }
    const double b = medians[counts.back()][row.key];
    std::string verdict;
    if (row.ratio_goal > 0)
      verdict = fmt::format("{} (at most {}x)", b / a <= row.ratio_goal ? "met" : "MISSED", row.ratio_goal);
    if (row.limit > 0) verdict = fmt::format("{} (at most {})", b >= 0 && b <= row.limit ? "met" : "MISSED", row.limit);
    fmt::print("{} {} |\n", line, verdict);
  }
  fmt::print("(load average {} at the start)\n", load);
  for (const auto& line : traced) fmt::print("{}\n", line);
  return 0;
}

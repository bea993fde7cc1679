// Lists a storage folder's sessions as the running app does, then searches them, and sets the
// times beside one `grep -ril QUERY FOLDER` pass over the same folder (each the median of five
// runs after one warm-up, so the page cache is warm). Prints the first listing of a fresh
// library (every file read), the listing that follows (unchanged files not read again), the
// search, a listing just after a session was added (the folder is listed again), their ratios
// to grep, and whether every answer matches the one-thread readers. Beside each wall time the
// CPU time of all threads; beside the per-session figures what the file system alone costs per
// file, in one-thread loops of the same calls (readdir, fstatat, open + read + close), so
// growth that comes from the file system shows apart from growth of our own.
//   session_library FOLDER QUERY
// Make a folder with `make_sessions N FOLDER`; compare N = 10000 and N = 100000.
// With --window, the answers to a page that shows a window of the list instead (the first
// screen, the process's memory, ranges, a search's first rows and its count, without and with the
// word index), over two folders side by side with their ratios:
//   session_library --window SMALL_FOLDER LARGE_FOLDER QUERY
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/heap.h"
#include "base/temp_dir.h"
#include "library/session_index.h"
#include "library/session_library.h"
#include "library/sessions.h"
#include "library/word_index.h"
#include "load_average.h"

namespace {

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;  // user + system of this process's threads (or of the waited-for children)
};

double cpu_ms(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The median wall time of five runs and their mean CPU time; `before` runs untimed ahead of each.
Timing median(
    const std::function<void()>& f, bool warm_up = true, int who = RUSAGE_SELF,
    const std::function<void()>& before = [] {}) {
  if (warm_up) {
    before();
    f();
  }
  std::vector<double> runs;
  double cpu = 0;
  for (int i = 0; i < 5; ++i) {
    before();
    const double cpu_start = cpu_ms(who);
    const auto start = std::chrono::steady_clock::now();
    f();
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu += cpu_ms(who) - cpu_start;
  }
  std::sort(runs.begin(), runs.end());
  return {runs[runs.size() / 2], cpu / 5};
}

void grep_once(const std::string& folder, const std::string& query) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
    ::execlp("grep", "grep", "-ril", "--", query.c_str(), folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The file system's own cost per file, one thread: what any reader of this folder pays.
struct FloorFigures {
  double readdir_us = 0;  // per directory entry
  double fstatat_us = 0;  // per transcript, relative to the folder's descriptor
  double read_us = 0;     // open + read + close per transcript
};

FloorFigures file_system_floor(const std::filesystem::path& folder, const std::vector<std::string>& transcripts) {
  std::size_t entries = 0;
  const Timing readdir_time = median([&] {
    entries = 0;
    DIR* dir = ::opendir(folder.c_str());
    while (::readdir(dir)) ++entries;
    ::closedir(dir);
  });
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const Timing stat_time = median([&] {
    struct stat st {};
    for (const auto& name : transcripts) ::fstatat(dir, name.c_str(), &st, 0);
  });
  const Timing read_time = median([&] {
    static char buffer[1 << 16];
    for (const auto& name : transcripts) {
      const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
  });
  ::close(dir);
  const double n = static_cast<double>(std::max<std::size_t>(transcripts.size(), 1));
  return {readdir_time.wall_ms * 1000 / static_cast<double>(std::max<std::size_t>(entries, 1)),
          stat_time.wall_ms * 1000 / n, read_time.wall_ms * 1000 / n};
}

// Runs this program as `session_library --start FOLDER CACHE` and waits for it.
void start_in_new_process(const char* self, const std::filesystem::path& folder, const std::filesystem::path& cache) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self, self, "--start", folder.c_str(), cache.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// One start of a new library over the index in CACHE, asked for the page's list.
int start_once(const std::filesystem::path& folder, const std::filesystem::path& cache) {
  parlix::sessions::SessionLibrary library(parlix::real_clock(), parlix::spare_cores(), cache);
  return library.scan_texts(folder)->joined.empty() ? 1 : 0;
}

// ---- the list through a window ----

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The same search with the words of the library indexed in a cache folder of its own: the index
// made from nothing (as after the first screen of a first start), made again over an unchanged
// folder (as after a later start's), and the search's first rows and count with it.
void indexed_search(const std::filesystem::path& folder, const parlix::sessions::ListFilter& search) {
  namespace sessions = parlix::sessions;
  char pattern[] = "/tmp/parlix-bench-words-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  const std::filesystem::path cache = pattern;
  {
    sessions::SessionLibrary library(parlix::real_clock(), parlix::spare_cores(), cache);
    library.shape(folder, {});
    const auto start = std::chrono::steady_clock::now();
    library.wait_for_index(folder);
    fmt::print("index_made {:.2f}\n", ms_since(start));
  }
  std::error_code ec;
  fmt::print("index_file_mb {:.2f}\n",
             static_cast<double>(std::filesystem::file_size(sessions::word_index_path(cache, folder), ec)) / 1e6);
  std::vector<double> again, first_rows, counted;
  double rss_before = 0, rss_indexed = 0;
  for (int i = 0; i < 5; ++i) {
    sessions::SessionLibrary fresh(parlix::real_clock(), parlix::spare_cores(), cache);
    fresh.shape(folder, {});
    rss_before = rss_mb();
    auto start = std::chrono::steady_clock::now();
    fresh.wait_for_index(folder);
    again.push_back(ms_since(start));
    rss_indexed = rss_mb();
    start = std::chrono::steady_clock::now();
    fresh.rows(folder, search, 0, sessions::ListWindow::kFirstRows);
    first_rows.push_back(ms_since(start));
    fresh.shape(folder, search);
    counted.push_back(ms_since(start));
  }
  for (auto* v : {&again, &first_rows, &counted}) std::sort(v->begin(), v->end());
  fmt::print("index_again {:.2f}\n", again[2]);
  fmt::print("indexed_first_rows {:.2f}\n", first_rows[2]);
  fmt::print("indexed_counted {:.2f}\n", counted[2]);
  fmt::print("rss_of_index {:.1f}\n", rss_indexed - rss_before);
  {
    // As the page searches as the user types, once a session was renamed (the folder listed
    // again, the index made again in the background meanwhile): each text's first rows and its
    // count asked at once, the next text as soon as the rows came (its count still running).
    sessions::SessionLibrary library(parlix::real_clock(), parlix::spare_cores(), cache);
    library.shape(folder, {});
    library.wait_for_index(folder);
    const auto first = library.rows(folder, {}, 0, 1).rows.at(0).id;
    const auto renamed = std::string(first) + " b";
    std::filesystem::rename(folder / (first + ".md"), folder / (renamed + ".md"), ec);
    library.shape(folder, {});
    auto typed = search;
    typed.query = search.query.substr(0, search.query.size() - 1);
    auto start = std::chrono::steady_clock::now();
    std::jthread count_typed([&] { library.shape(folder, typed); });
    library.rows(folder, typed, 0, sessions::ListWindow::kFirstRows);
    fmt::print("indexed_typed_before {:.2f}\n", ms_since(start));
    start = std::chrono::steady_clock::now();
    std::jthread count([&] { library.shape(folder, search); });
    library.rows(folder, search, 0, sessions::ListWindow::kFirstRows);
    fmt::print("indexed_typed {:.2f}\n", ms_since(start));
    count_typed.join();
    count.join();
    std::filesystem::rename(folder / (renamed + ".md"), folder / (first + ".md"), ec);
  }
  std::filesystem::remove_all(cache, ec);
}

// One process's answers to a page's window over the folder, "name value" a line: the first
// screen of a fresh library (shape and the first rows), the process's memory then, the shape and
// ranges asked again, a search's first screen of rows and its whole count, and the memory after.
int window_once(const std::filesystem::path& folder, const std::string& query) {
  namespace sessions = parlix::sessions;
  constexpr std::size_t kScreen = sessions::ListWindow::kFirstRows;
  // As the app keeps its heap.
  parlix::heap::limit_retained_memory();
  const double bare = rss_mb();
  sessions::SessionLibrary library;
  auto start = std::chrono::steady_clock::now();
  const auto shape = library.shape(folder, {});
  library.rows(folder, {}, 0, kScreen);
  fmt::print("first_screen {:.2f}\n", ms_since(start));
  fmt::print("rss_first_screen {:.1f}\n", rss_mb());
  fmt::print("rss_bare {:.1f}\n", bare);
  fmt::print("shape {:.3f}\n", median([&] { library.shape(folder, {}); }).wall_ms);
  for (const auto& [name, offset] : {std::pair{"rows_top", std::size_t{0}},
                                     {"rows_middle", shape.total / 2},
                                     {"rows_end", shape.total > kScreen ? shape.total - kScreen : 0}})
    fmt::print("{} {:.3f}\n", name,
               median([&, offset = offset] { library.rows(folder, {}, offset, kScreen); }).wall_ms);
  sessions::ListFilter search;
  search.query = query;
  std::vector<double> first_rows, counted;
  std::size_t hits = 0;
  for (int i = 0; i < 5; ++i) {
    // A library of its own each time: a search once made is kept.
    sessions::SessionLibrary fresh;
    fresh.shape(folder, {});
    start = std::chrono::steady_clock::now();
    fresh.rows(folder, search, 0, kScreen);
    first_rows.push_back(ms_since(start));
    hits = fresh.shape(folder, search).total;
    counted.push_back(ms_since(start));
  }
  std::sort(first_rows.begin(), first_rows.end());
  std::sort(counted.begin(), counted.end());
  fmt::print("search_first_rows {:.2f}\n", first_rows[2]);
  fmt::print("search_counted {:.2f}\n", counted[2]);
  fmt::print("hits {}\n", hits);
  library.shape(folder, search);
  fmt::print("rss_after_search {:.1f}\n", rss_mb());
  fmt::print("sessions {}\n", shape.total);
  indexed_search(folder, search);
  return 0;
}

// Runs `session_library --window-once FOLDER QUERY` and reads its lines.
std::map<std::string, double> window_in_new_process(const char* self, const std::filesystem::path& folder,
                                                    const std::string& query) {
  std::fflush(stdout);
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(self, self, "--window-once", folder.c_str(), query.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::map<std::string, double> measures;
  std::istringstream lines(text);
  for (std::string name; lines >> name;) lines >> measures[name];
  return measures;
}

// The window's figures over a small and a large folder, medians of three processes each, with
// the large one's ratio to the small one.
int window_report(const char* self, const std::filesystem::path& small, const std::filesystem::path& large,
                  const std::string& query) {
  fmt::print("cores {}, load {}\n", std::thread::hardware_concurrency(), bench::load_line());
  std::map<std::string, double> at[2];
  for (int f = 0; f < 2; ++f) {
    std::map<std::string, std::vector<double>> runs;
    for (int i = 0; i < 3; ++i)
      for (const auto& [name, value] : window_in_new_process(self, f == 0 ? small : large, query))
        runs[name].push_back(value);
    for (auto& [name, values] : runs) {
      std::sort(values.begin(), values.end());
      at[f][name] = values[values.size() / 2];
    }
  }
  fmt::print("| the list through a window | {} | {} | ratio |\n| --- | --- | --- | --- |\n", at[0]["sessions"],
             at[1]["sessions"]);
  for (const char* name :
       {"first_screen", "rss_bare", "rss_first_screen", "rss_after_search", "shape", "rows_top", "rows_middle",
        "rows_end", "search_first_rows", "search_counted", "hits", "index_made", "index_again", "index_file_mb",
        "rss_of_index", "indexed_first_rows", "indexed_counted", "indexed_typed_before", "indexed_typed"}) {
    const double a = at[0][name], b = at[1][name];
    fmt::print("| {} | {:.2f} | {:.2f} | {:.2f}x |\n", name, a, b, a > 0 ? b / a : 0.0);
  }
  fmt::print("(times in ms, memory in MB; load after {})\n", bench::load_line());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--start") return start_once(argv[2], argv[3]);
  if (argc == 4 && std::string_view(argv[1]) == "--window-once") return window_once(argv[2], argv[3]);
  if (argc == 5 && std::string_view(argv[1]) == "--window") return window_report(argv[0], argv[2], argv[3], argv[4]);
  if (argc != 3) {
    std::fputs("usage: session_library FOLDER QUERY\n", stderr);
    return 2;
  }
  namespace sessions = parlix::sessions;
  const std::filesystem::path folder = argv[1];
  const std::string query = argv[2];
  fmt::print("cores {}, load {}\n", std::thread::hardware_concurrency(), bench::load_line());

  const Timing grep = median([&] { grep_once(folder, query); }, true, RUSAGE_CHILDREN);

  std::size_t listed = 0, found = 0;
  // A fresh library each run: the first listing after start-up reads every file.
  const Timing first = median([&] {
    sessions::SessionLibrary fresh;
    listed = fresh.scan(folder)->size();
  });
  sessions::SessionLibrary library;
  // Files written in the last moments are read on every call; a folder made just before the
  // run has to settle first.
  std::this_thread::sleep_for(sessions::SessionLibrary::kSettleTime + std::chrono::milliseconds(100));
  library.scan(folder);
  const Timing list = median([&] { listed = library.scan(folder)->size(); });
  const Timing search = median([&] { found = library.search(folder, query).size(); });
  const Timing one_thread_list = median([&] { sessions::scan_sessions(folder); }, false);
  const Timing one_thread_search = median([&] { sessions::search_session_ids(folder, query); }, false);

  const auto dump = [](const std::vector<sessions::SessionSummary>& list) {
    std::string out;
    for (const auto& s : list) out += sessions::to_json(s).dump() + "\n";
    return out;
  };
  const auto same_now = [&] {
    return dump(*library.scan(folder)) == dump(sessions::scan_sessions(folder)) &&
           library.search(folder, query) == sessions::search_session_ids(folder, query);
  };
  bool same = same_now();

  // As after a recording: one new session in the folder, so the folder is listed again and
  // every other file is checked against its kept stamp.
  std::vector<std::filesystem::path> added;
  const auto add_session = [&] {
    added.push_back(folder / fmt::format("2099-01-01_00-00-{:02}_Nieuw.md", added.size()));
    std::ofstream(added.back()) << "---\nduration: 30\n---\n\n**[00:00]** Een nieuwe sessie.\n";
  };
  const Timing after_change = median([&] { library.scan(folder); }, true, RUSAGE_SELF, add_session);
  same = same && same_now();
  for (const auto& path : added) std::filesystem::remove(path);

  // As the app starts on a later day: a new library over the index an earlier run wrote, asked
  // for the page's list (each record's JSON text, joined). Of that, the index's load alone.
  auto cache = parlix::PrivateTempDir::create();
  if (!cache) {
    std::fputs("no temporary folder\n", stderr);
    return 2;
  }
  std::size_t reply_bytes = 0;
  {
    sessions::SessionLibrary writer(parlix::real_clock(), parlix::spare_cores(), cache->path());
    writer.scan_texts(folder);
  }
  const auto index_written = [&] { return sessions::load_index(cache->path(), folder).has_value(); };
  while (!index_written()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Timing start = median([&] {
    sessions::SessionLibrary fresh(parlix::real_clock(), parlix::spare_cores(), cache->path());
    reply_bytes = fresh.scan_texts(folder)->joined.size();
  });
  // The same in a process of its own each time, as the app's first call is: no memory of an
  // earlier call to reuse.
  const Timing start_process =
      median([&] { start_in_new_process(argv[0], folder, cache->path()); }, true, RUSAGE_CHILDREN);
  const Timing index_load = median([&] { sessions::load_index(cache->path(), folder); });
  const bool same_start = [&] {
    sessions::SessionLibrary fresh(parlix::real_clock(), parlix::spare_cores(), cache->path());
    return dump(*fresh.scan(folder)) == dump(sessions::scan_sessions(folder));
  }();
  same = same && same_start;

  std::vector<std::string> transcripts;
  for (const auto& s : *library.scan(folder)) transcripts.push_back(s.markdown_file);
  const FloorFigures floor = file_system_floor(folder, transcripts);

  const auto line = [&](const char* what, const Timing& t, const std::string& note) {
    fmt::print("{:22}{:9.1f} ms  {:5.2f} x grep  cpu {:9.1f} ms  {}\n", what, t.wall_ms, t.wall_ms / grep.wall_ms,
               t.cpu_ms, note);
  };
  fmt::print("grep -ril:            {:9.1f} ms              cpu {:9.1f} ms\n", grep.wall_ms, grep.cpu_ms);
  line("first list:", first, fmt::format("({} sessions)", listed));
  line("list:", list, "(goal <= 0.2)");
  line("search:", search, fmt::format("({} hits)", found));
  line("list + search:", {list.wall_ms + search.wall_ms, list.cpu_ms + search.cpu_ms}, "(goal <= 0.6)");
  line("list after a new one:", after_change, "");
  line("start from the index:", start, fmt::format("({:.1f} MB of records)", static_cast<double>(reply_bytes) / 1e6));
  line("  of it, index load:", index_load, "");
  line("  in a new process:", start_process, "");
  line("one-thread list:", one_thread_list, "");
  line("one-thread search:", one_thread_search, "");
  const double n = static_cast<double>(std::max<std::size_t>(listed, 1));
  const auto per = [&](const Timing& t) {
    return fmt::format("{:.2f} us (cpu {:.2f})", t.wall_ms * 1000 / n, t.cpu_ms * 1000 / n);
  };
  fmt::print("per session: list {}, search {}, list after a new one {}, start from the index {}\n", per(list),
             per(search), per(after_change), per(start));
  fmt::print("per session, one thread: list {}, search {}\n", per(one_thread_list), per(one_thread_search));
  fmt::print(
      "file system alone, one thread: readdir {:.3f} us per entry, fstatat {:.2f} us, open + read + close "
      "{:.2f} us per transcript\n",
      floor.readdir_us, floor.fstatat_us, floor.read_us);
  fmt::print("answers identical to the one-thread readers: {}\n", same ? "yes" : "NO");
  fmt::print("load after: {}\n", bench::load_line());
  return same ? 0 : 1;
}

// Lists a storage folder's sessions as the running app does, then searches them, and sets the
// times beside one `grep -ril QUERY FOLDER` pass over the same folder (each the median of five
// runs after one warm-up, so the page cache is warm). Prints the first listing of a fresh
// library (every file read), the listing that follows (unchanged files not read again), the
// search, their ratios to grep, and whether every answer matches the one-thread readers.
//   session_library FOLDER QUERY
// Make a folder with `make_sessions N FOLDER`; compare N = 10000 and N = 100000.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load_average.h"
#include "library/session_library.h"
#include "library/sessions.h"

namespace {

double median_ms(const std::function<void()>& f, bool warm_up = true) {
  if (warm_up) f();
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void grep_once(const std::string& folder, const std::string& query) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execlp("grep", "grep", "-ril", "--", query.c_str(), folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: session_library FOLDER QUERY\n", stderr);
    return 2;
  }
  namespace sessions = parlix::sessions;
  const std::filesystem::path folder = argv[1];
  const std::string query = argv[2];
  fmt::print("cores {}, load {}\n", std::thread::hardware_concurrency(), bench::load_line());

  const double grep_ms = median_ms([&] { grep_once(folder, query); });

  std::size_t listed = 0, found = 0;
  // A fresh library each run: the first listing after start-up reads every file.
  const double first_ms = median_ms([&] {
    sessions::SessionLibrary fresh;
    listed = fresh.scan(folder)->size();
  });
  sessions::SessionLibrary library;
  // Files written in the last moments are read on every call; a folder made just before the
  // run has to settle first.
  std::this_thread::sleep_for(sessions::SessionLibrary::kSettleTime + std::chrono::milliseconds(100));
  library.scan(folder);
  const double list_ms = median_ms([&] { listed = library.scan(folder)->size(); });
  const double search_ms = median_ms([&] { found = library.search(folder, query).size(); });
  const double one_thread_list_ms = median_ms([&] { sessions::scan_sessions(folder); }, false);
  const double one_thread_search_ms = median_ms([&] { sessions::search_session_ids(folder, query); }, false);

  const auto dump = [](const std::vector<sessions::SessionSummary>& list) {
    std::string out;
    for (const auto& s : list) out += sessions::to_json(s).dump() + "\n";
    return out;
  };
  const bool same = dump(*library.scan(folder)) == dump(sessions::scan_sessions(folder)) &&
                    library.search(folder, query) == sessions::search_session_ids(folder, query);

  fmt::print("grep -ril:            {:9.1f} ms\n", grep_ms);
  fmt::print("first list:           {:9.1f} ms  {:.2f} x grep  ({} sessions)\n", first_ms, first_ms / grep_ms, listed);
  fmt::print("list:                 {:9.1f} ms  {:.2f} x grep  (goal <= 0.2)\n", list_ms, list_ms / grep_ms);
  fmt::print("search:               {:9.1f} ms  {:.2f} x grep  ({} hits)\n", search_ms, search_ms / grep_ms, found);
  fmt::print("list + search:        {:9.1f} ms  {:.2f} x grep  (goal <= 0.6)\n", list_ms + search_ms,
             (list_ms + search_ms) / grep_ms);
  fmt::print("one-thread list:      {:9.1f} ms  {:.2f} x grep\n", one_thread_list_ms, one_thread_list_ms / grep_ms);
  fmt::print("one-thread search:    {:9.1f} ms  {:.2f} x grep\n", one_thread_search_ms,
             one_thread_search_ms / grep_ms);
  fmt::print("per session: list {:.2f} us, search {:.2f} us\n", list_ms * 1000 / std::max<std::size_t>(listed, 1),
             search_ms * 1000 / std::max<std::size_t>(listed, 1));
  fmt::print("answers identical to the one-thread readers: {}\n", same ? "yes" : "NO");
  fmt::print("load after: {}\n", bench::load_line());
  return same ? 0 : 1;
}

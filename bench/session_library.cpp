// Lists a storage folder's sessions as the library does, then searches them, and prints the
// counts and the time of each (the median of five runs after one warm-up).
//   session_library FOLDER QUERY
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "library/sessions.h"

namespace {

template <class F>
double median_ms(F&& f) {
  f();
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: session_library FOLDER QUERY\n", stderr);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::size_t listed = 0, found = 0;
  const double list_ms = median_ms([&] { listed = parlix::sessions::scan_sessions(folder).size(); });
  const double search_ms = median_ms([&] { found = parlix::sessions::search_session_ids(folder, argv[2]).size(); });
  fmt::print("list:   {} sessions in {:.1f} ms\n", listed, list_ms);
  fmt::print("search: {} hits in {:.1f} ms\n", found, search_ms);
  return 0;
}

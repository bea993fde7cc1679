#pragma once
// The log's lines as a test sees them, gathered from any thread: log::set_sink(lines.sink()).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::testing {

struct LogLines {
  void add(std::string line) {
    std::lock_guard l(m);
    all.push_back(std::move(line));
  }
  // Whether a whole line is the text.
  bool has(std::string_view text) {
    std::lock_guard l(m);
    for (const auto& line : all)
      if (line == text) return true;
    return false;
  }
  std::mutex m;
  std::vector<std::string> all;
};

}  // namespace parlix::testing

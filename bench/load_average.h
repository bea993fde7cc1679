#pragma once
// The machine's load average as the benchmarks print it beside their figures (timings mean
// little on a machine that is busy with other work).
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace bench {

inline std::string load_line() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

}  // namespace bench

/*
 * Turns time points into text and reads the UTC form back. local goes through the machine's time
 * zone and a caller's pattern, while utc_millis and parse_utc work in UTC alone.
 */
#include "base/time_format.h"

#include <ctime>

#include <fmt/format.h>

namespace parlix::timefmt {
using namespace std::chrono;

std::string local(system_clock::time_point t, const char* pattern) {
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[256];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  // strftime returns 0 when the result does not fit in buf, which gives an empty string.
  return std::string(buf, n);
}

std::string utc_millis(system_clock::time_point t) {
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1 ms,
  // secs 0 and frac -1 become -1 and 999: 23:59:59.999 on the day before.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::optional<system_clock::time_point> parse_utc(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 20) return std::nullopt;
  if (std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6)
    return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits scale
    // is 0 and further ones add nothing.
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return std::nullopt;
  const auto date = year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A second of 60 is accepted for leap seconds and rolls over: 23:59:60 becomes the next day's
  // 00:00:00.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return sys_days{date} + hours{h} + minutes{mi} + seconds{sec} +
         duration_cast<system_clock::duration>(nanoseconds{nanos});
}

}  // namespace parlix::timefmt

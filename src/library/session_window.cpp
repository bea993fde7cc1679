/*
 * Tests, compares and counts days as plain text without date parsing, which works because
 * zero-padded, year-first days sort by byte in date order.
 */
#include "library/session_window.h"

namespace parlix::sessions {

// Checks the form only, so "2024-13-99" passes.
bool is_day(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

std::string_view day_of(std::string_view started_at) { return started_at.substr(0, 10); }

bool within_days(std::string_view day, const ListFilter& filter) {
  return (filter.from.empty() || day >= filter.from) && (filter.to.empty() || day <= filter.to);
}

// Compares with the last entry only, so sessions must arrive grouped by day.
void count_day(std::vector<DayCount>& days, std::string_view day) {
  if (days.empty() || days.back().day != day) days.push_back({std::string(day), 0});
  ++days.back().count;
}

}  // namespace parlix::sessions

#pragma once
// The session list as the page sees it through a window: a filter (a search text and bounds on
// the day), the filtered list's shape (how many sessions each day holds, newest day first) and a
// range of its rows. The list's order is the whole list's (newest first), so each day's
// sessions lie side by side.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/session_records.h"

namespace parlix::sessions {

struct ListFilter {
  std::string query;  // matched as search_session_ids matches it; blank: no text filter
  std::string from;   // "YYYY-MM-DD", inclusive; empty: no bound
  std::string to;     // "YYYY-MM-DD", inclusive; empty: no bound
};

// Whether the text has the form of a day, "YYYY-MM-DD".
bool is_day(std::string_view text);

// The day a session lists under: the first ten bytes of its started_at.
std::string_view day_of(std::string_view started_at);

// Whether the day lies within the filter's bounds.
bool within_days(std::string_view day, const ListFilter& filter);

struct DayCount {
  std::string day;
  std::size_t count = 0;
};

// `generation` rises whenever the list answered from changes (a session added, removed,
// renamed or rewritten), so two answers of the same generation are of the same list.
struct ListShape {
  std::uint64_t generation = 0;
  std::size_t total = 0;
  std::vector<DayCount> days;  // newest first; the counts add up to total
  // A search for another text began before this one's count was done: nothing counted.
  bool superseded = false;
};

struct ListRows {
  std::uint64_t generation = 0;
  std::vector<SessionSummary> rows;
  bool more = false;  // rows follow after these
};

// Counts one more session of `day`, the sessions coming newest first.
void count_day(std::vector<DayCount>& days, std::string_view day);

}  // namespace parlix::sessions

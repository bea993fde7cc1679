/*
 * Maps job states to their stored words and back, and gives time stamps and optional values their
 * record form.
 */
#include "jobs/job_records.h"

#include "base/time_format.h"

namespace parlix::jobs {

std::string_view status_word(JobStatus status) {
  switch (status) {
    case JobStatus::queued: return "queued";
    case JobStatus::processing: return "processing";
    case JobStatus::complete: return "complete";
    case JobStatus::failed: return "failed";
  }
  // Reached only by a value outside the four enumerators.
  return "queued";
}

std::optional<JobStatus> status_from_word(std::string_view word) {
  // Searches through status_word, so both directions share one spelling; a new state must be added
  // to this list as well.
  for (auto s : {JobStatus::queued, JobStatus::processing, JobStatus::complete, JobStatus::failed}) {
    if (status_word(s) == word) return s;
  }
  return std::nullopt;
}

std::string now_iso(const Clock& clock) { return timefmt::utc_millis(clock.wall_now()); }

json::Json opt_json(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}
json::Json opt_json(const std::optional<std::uint64_t>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace parlix::jobs

#pragma once
// What the summary and upgrade records share: the job states with their stored words, the time
// stamps and the JSON form of absent values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"

namespace parlix::jobs {

enum class JobStatus { queued, processing, complete, failed };

// "queued", "processing", "complete", "failed".
std::string_view status_word(JobStatus status);
std::optional<JobStatus> status_from_word(std::string_view word);
inline bool is_active(JobStatus s) { return s == JobStatus::queued || s == JobStatus::processing; }

// The current UTC time as "2025-03-07T13:05:09.042Z".
std::string now_iso(const Clock& clock);

// The value, or null when absent.
json::Json opt_json(const std::optional<std::string>& value);
json::Json opt_json(const std::optional<std::uint64_t>& value);

}  // namespace parlix::jobs

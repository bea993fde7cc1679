#pragma once
// A summary job: the record the queue and the worker hold, and its JSON form, which the page
// receives and the older summaries.json store holds. Its job file is summary_file's, the list
// loaded at start-up summary_store's.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "jobs/job_records.h"

namespace parlix::summaries {

// The summary jobs' lines in the log.
inline constexpr std::string_view kLogTag = "summaries";

using SummaryStatus = jobs::JobStatus;
using jobs::now_iso;
using jobs::status_from_word;
using jobs::status_word;

struct SummaryVendor {
  std::string vendor;
  std::string model;  // empty: the worker's default
  bool operator==(const SummaryVendor&) const = default;
};

struct SummaryUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  bool operator==(const SummaryUsage&) const = default;
};

struct Summary {
  std::string id;
  std::optional<std::string> session_id;
  SummaryStatus status = SummaryStatus::queued;
  std::string queued_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  SummaryVendor vendor;
  std::string source_kind;  // "live", "premium", or empty before the worker read the source
  std::string overview;
  std::vector<std::string> decisions;
  std::vector<std::string> action_items;
  std::string raw_text;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  SummaryUsage usage;
  std::optional<std::string> session_title;
  std::uint32_t session_duration_seconds = 0;
  std::optional<std::string> extra_context;

  bool operator==(const Summary&) const = default;

  // A queued job whose id is "sum-" and the creation time in nanoseconds (lower-case hex).
  static Summary new_queued(const Clock& clock, std::optional<std::string> session_id,
                            std::optional<std::string> session_title, std::uint32_t session_duration_seconds,
                            SummaryVendor vendor, std::string source_kind, std::optional<std::string> extra_context);
};

// All 18 members, every one present (null when absent).
json::Json to_json(const Summary& job);
// The reader of the older store: id, status, queued_at and vendor {vendor, model} are required.
std::expected<Summary, std::string> summary_from_json(const json::Json& value);

// True when the job's id and its session id (if any) pass the session-id guard: only then does
// its file name stay inside the folder. A job that fails it is never written nor deleted.
bool has_valid_ids(const Summary& job);

}  // namespace parlix::summaries

#pragma once
// Summary jobs: the record, its JSON form, its Markdown job file in the storage folder, and the
// loader that rebuilds the job list at start-up (moving an older summaries.json store into job
// files and requeueing jobs a crash left processing).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/json.h"
#include "jobs/job_records.h"

namespace parlix::summaries {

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

// "<session_id>_summary.md", or "summary-<id>.md" for a job without a session.
std::string summary_file_name(const Summary& job);
std::filesystem::path summary_path(const std::filesystem::path& folder, const Summary& job);

// One front-matter line: `key: value` as it stands when it reads back unchanged, else
// `key: "value"` escaped (always so with push_kv_quoted).
void push_kv(std::string& out, std::string_view key, std::string_view value);
void push_kv_quoted(std::string& out, std::string_view key, std::string_view value);

std::string serialize_summary_md(const Summary& job);
// Writes through "<name>.md.tmp" and a rename, so a reader never sees half a file.
std::expected<void, IoError> write_summary_md(const std::filesystem::path& path, const Summary& job);
// The job a file's text describes; the error is "missing id" when its front matter has none.
std::expected<Summary, std::string> parse_summary_md(std::string_view text);

class SummaryStore {
 public:
  // Every job file of the folder, in listing order. Never fails: problems are logged and the
  // file skipped.
  static SummaryStore load(const std::filesystem::path& folder);

  std::vector<Summary>& jobs() { return jobs_; }
  const std::vector<Summary>& jobs() const { return jobs_; }
  Summary* get_mut(std::string_view id);
  // Takes the first job with the id out of the list; the queue deletes its file.
  std::optional<Summary> remove(std::string_view id);

 private:
  std::vector<Summary> jobs_;
};

}  // namespace parlix::summaries

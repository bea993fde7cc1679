/*
 * Makes new summary jobs and carries them to JSON and back. new_queued stamps a job from the
 * clock, to_json writes it under a fixed set of keys, and summary_from_json reads those same keys,
 * giving an error text instead of a partly filled job. The reader does not look at the form of the
 * ids. has_valid_ids is a check of its own, to be run before an id goes into a file name.
 */
#include "jobs/summary_records.h"

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/try.h"
#include "library/session_id.h"

namespace parlix::summaries {
namespace {

using json::Json;
using json_fields::optional_string;
using json_fields::optional_u32;
using json_fields::optional_u64;
using json_fields::required_string;
using json_fields::string_list;

using jobs::opt_json;

}  // namespace

// Fields not set here keep the defaults of Summary: status queued, no start or completion time,
// empty results and no token counts. The string arguments come by value and are moved into the
// job.
Summary Summary::new_queued(const Clock& clock, std::optional<std::string> session_id,
                            std::optional<std::string> session_title, std::uint32_t session_duration_seconds,
                            SummaryVendor vendor, std::string source_kind, std::optional<std::string> extra_context) {
  // The id needs whole nanoseconds whatever the clock's own tick is, so the time is converted
  // before it is counted.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  Summary job;
  // A count of 255 gives "sum-ff". A clock set before its epoch gives a negative count, which the
  // cast alone would turn into a huge number; it becomes "sum-0" instead.
  job.id = fmt::format("sum-{:x}", since_epoch < 0 ? 0ULL : static_cast<unsigned long long>(since_epoch));
  job.session_id = std::move(session_id);
  job.queued_at = now_iso(clock);
  job.vendor = std::move(vendor);
  job.source_kind = std::move(source_kind);
  job.session_title = std::move(session_title);
  job.session_duration_seconds = session_duration_seconds;
  job.extra_context = std::move(extra_context);
  return job;
}

// The keys must match those summary_from_json looks up, so a new field needs a line in both.
// Absent optionals go through opt_json, while empty strings and lists are written as they are.
Json to_json(const Summary& job) {
  Json out = Json::object();
  out["id"] = job.id;
  out["session_id"] = opt_json(job.session_id);
  out["status"] = status_word(job.status);
  out["queued_at"] = job.queued_at;
  out["started_at"] = opt_json(job.started_at);
  out["completed_at"] = opt_json(job.completed_at);
  Json vendor = Json::object();
  vendor["vendor"] = job.vendor.vendor;
  vendor["model"] = job.vendor.model;
  out["vendor"] = std::move(vendor);
  out["source_kind"] = job.source_kind;
  out["overview"] = job.overview;
  out["decisions"] = job.decisions;
  out["action_items"] = job.action_items;
  out["raw_text"] = job.raw_text;
  out["error_code"] = opt_json(job.error_code);
  out["error_message"] = opt_json(job.error_message);
  // The usage object is written even when no count is known, so a reader finds its three keys in
  // each job.
  Json usage = Json::object();
  usage["prompt_tokens"] = opt_json(job.usage.prompt_tokens);
  usage["output_tokens"] = opt_json(job.usage.output_tokens);
  usage["total_tokens"] = opt_json(job.usage.total_tokens);
  out["usage"] = std::move(usage);
  out["session_title"] = opt_json(job.session_title);
  out["session_duration_seconds"] = job.session_duration_seconds;
  out["extra_context"] = opt_json(job.extra_context);
  return out;
}

// Required fields go through TRY, which leaves the function at the first failure. The optional
// ones are gathered through take and checked once near the end.
std::expected<Summary, std::string> summary_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  Summary job;
  auto id = TRY(required_string(value, "id"));
  job.id = std::move(id);
  auto status = TRY(required_string(value, "status"));
  // A status word that status_from_word does not know rejects the whole job, since no state could
  // be chosen for it.
  const auto parsed_status = status_from_word(status);
  if (!parsed_status) return std::unexpected(fmt::format("unknown status `{}`", status));
  job.status = *parsed_status;
  auto queued_at = TRY(required_string(value, "queued_at"));
  job.queued_at = std::move(queued_at);
  const auto vendor = value.find("vendor");
  if (vendor == value.end()) return std::unexpected(json_fields::missing_field("vendor"));
  if (!vendor->is_object()) return std::unexpected(json_fields::type_error("vendor", "an object"));
  auto vendor_name = TRY(required_string(*vendor, "vendor"));
  auto model = TRY(required_string(*vendor, "model"));
  job.vendor = {std::move(vendor_name), std::move(model)};

  std::string error;
  // Keeps the first error and ignores the results that come after it. With a bad session_id and a
  // bad overview, the text returned is the one about session_id. A field is assigned only while no
  // error is held.
  const auto take = [&](auto result, auto& into) {
    if (!error.empty()) return;
    if (!result) {
      error = result.error();
    } else {
      into = std::move(*result);
    }
  };
  take(optional_string(value, "session_id"), job.session_id);
  take(optional_string(value, "started_at"), job.started_at);
  take(optional_string(value, "completed_at"), job.completed_at);
  // The job holds these three as plain strings, so they are read into optionals first and a
  // missing one becomes an empty string below.
  std::optional<std::string> source_kind, overview, raw_text;
  take(optional_string(value, "source_kind"), source_kind);
  take(optional_string(value, "overview"), overview);
  take(optional_string(value, "raw_text"), raw_text);
  take(string_list(value, "decisions"), job.decisions);
  take(string_list(value, "action_items"), job.action_items);
  take(optional_string(value, "error_code"), job.error_code);
  take(optional_string(value, "error_message"), job.error_message);
  take(optional_string(value, "session_title"), job.session_title);
  take(optional_string(value, "extra_context"), job.extra_context);
  // A missing or null usage leaves the three counts absent; another type than an object is an
  // error.
  if (const auto usage = value.find("usage"); usage != value.end() && !usage->is_null()) {
    if (!usage->is_object()) return std::unexpected(json_fields::type_error("usage", "an object"));
    take(optional_u64(*usage, "prompt_tokens"), job.usage.prompt_tokens);
    take(optional_u64(*usage, "output_tokens"), job.usage.output_tokens);
    take(optional_u64(*usage, "total_tokens"), job.usage.total_tokens);
  }
  std::optional<std::uint32_t> duration;
  take(optional_u32(value, "session_duration_seconds"), duration);
  // This must come before the job is returned: a failed take leaves its field at the default, and
  // only this check tells that apart from a field that was absent.
  if (!error.empty()) return std::unexpected(error);
  job.session_duration_seconds = duration.value_or(0);
  job.source_kind = source_kind.value_or("");
  job.overview = overview.value_or("");
  job.raw_text = raw_text.value_or("");
  return job;
}

// A job without a session passes on its own id alone.
bool has_valid_ids(const Summary& job) {
  return sessions::is_valid_session_id(job.id) && (!job.session_id || sessions::is_valid_session_id(*job.session_id));
}

}  // namespace parlix::summaries

/*
 * Builds new upgrade jobs and converts them to and from JSON. Writing puts out every field, while
 * reading checks the fields one by one and stops at the first that is wrong, passing its message
 * up through the TRY macros. One bad job therefore fails the whole legacy store, and the caller
 * can leave that file as it is. legacy_store_text writes the same shape that parse_legacy_store
 * reads, so jobs kept back by a migration can be read again.
 */
#include "jobs/upgrade_records.h"

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/text.h"
#include "base/time_format.h"
#include "base/try.h"

namespace parlix::upgrades {

namespace {

using jobs::opt_json;

// Handed to TRY_MAP to wrap the plain message of a field reader in the error type used here.
ReadError read_error(std::string message) { return ReadError{std::move(message)}; }

}  // namespace

// The count is signed, so zero and below are caught before the cast, which would turn a negative
// value into a huge one. 255 nanoseconds give "upg-ff".
std::string upgrade_id(Clock::wall_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("upg-{:x}", ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
}

Upgrade Upgrade::new_queued(const Clock& clock, std::string session_id, std::string source_audio_path,
                            std::string model, std::string region, std::uint32_t source_duration_seconds,
                            std::optional<std::string_view> extra_context) {
  // One reading serves both the id and queued_at, so the two name the same instant.
  const auto now = clock.wall_now();
  Upgrade job;
  job.id = upgrade_id(now);
  job.session_id = std::move(session_id);
  job.queued_at = timefmt::utc_millis(now);
  job.model = std::move(model);
  job.region = std::move(region);
  job.source_audio_path = std::move(source_audio_path);
  job.source_duration_seconds = source_duration_seconds;
  if (extra_context) {
    // Context of blanks only counts as not given: " Anna speaks " is stored as "Anna speaks",
    // while "   " leaves the field empty.
    const auto trimmed = text::trim(*extra_context);
    if (!trimmed.empty()) job.extra_context = std::string(trimmed);
  }
  return job;
}

// A count of 0 and an unknown count stay distinct: the first is written as 0, the second as null.
json::Json to_json(const UpgradeUsage& usage) {
  json::Json out = json::Json::object();
  out["prompt_tokens"] = opt_json(usage.prompt_tokens);
  out["output_tokens"] = opt_json(usage.output_tokens);
  out["total_tokens"] = opt_json(usage.total_tokens);
  out["model_version"] = opt_json(usage.model_version);
  return out;
}

json::Json to_json(const Upgrade& job) {
  json::Json out = json::Json::object();
  out["id"] = job.id;
  out["session_id"] = opt_json(job.session_id);
  // Written as a word rather than a number; upgrade_from_json turns it back with status_from_word.
  out["status"] = std::string(jobs::status_word(job.status));
  out["queued_at"] = job.queued_at;
  out["started_at"] = opt_json(job.started_at);
  out["completed_at"] = opt_json(job.completed_at);
  out["model"] = job.model;
  out["region"] = job.region;
  out["source_audio_path"] = job.source_audio_path;
  out["transcript"] = job.transcript;
  out["error_message"] = opt_json(job.error_message);
  out["error_code"] = opt_json(job.error_code);
  out["usage"] = to_json(job.usage);
  out["source_duration_seconds"] = job.source_duration_seconds;
  out["extra_context"] = opt_json(job.extra_context);
  return out;
}

std::expected<UpgradeUsage, ReadError> usage_from_json(const json::Json& value) {
  // Concerns a usage value that is present with the wrong type. A job without the key never gets
  // here and keeps its default usage.
  if (!value.is_object()) return std::unexpected(read_error(json_fields::type_error("usage", "an object")));
  UpgradeUsage u;
  u.prompt_tokens = TRY_MAP(json_fields::optional_u64(value, "prompt_tokens"), read_error);
  u.output_tokens = TRY_MAP(json_fields::optional_u64(value, "output_tokens"), read_error);
  u.total_tokens = TRY_MAP(json_fields::optional_u64(value, "total_tokens"), read_error);
  u.model_version = TRY_MAP(json_fields::optional_string(value, "model_version"), read_error);
  return u;
}

std::expected<Upgrade, ReadError> upgrade_from_json(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(read_error("expected an object"));
  Upgrade job;
  // Each pair ties a key to the member it fills. The order decides which error is reported when
  // several fields are wrong. The optional fields need a loop of their own, as all pairs in one
  // list must have the same type.
  for (auto [key, field] :
       {std::pair{"id", &job.id}, std::pair{"queued_at", &job.queued_at}, std::pair{"model", &job.model},
        std::pair{"region", &job.region}, std::pair{"source_audio_path", &job.source_audio_path}}) {
    *field = TRY_MAP(json_fields::required_string(value, key), read_error);
  }
  const auto status_text = TRY_MAP(json_fields::required_string(value, "status"), read_error);
  const auto status = jobs::status_from_word(status_text);
  // An unknown word is refused rather than left at the default, which would make the job look
  // queued.
  if (!status) return std::unexpected(read_error(fmt::format("unknown status `{}`", status_text)));
  job.status = *status;
  for (auto [key, field] :
       {std::pair{"session_id", &job.session_id}, std::pair{"started_at", &job.started_at},
        std::pair{"completed_at", &job.completed_at}, std::pair{"error_message", &job.error_message},
        std::pair{"error_code", &job.error_code}, std::pair{"extra_context", &job.extra_context}}) {
    *field = TRY_MAP(json_fields::optional_string(value, key), read_error);
  }
  // A store without these two keys still reads: the transcript becomes empty and the duration 0,
  // the value for not given.
  job.transcript = TRY_MAP(json_fields::optional_string(value, "transcript"), read_error).value_or("");
  job.source_duration_seconds =
      TRY_MAP(json_fields::optional_u32(value, "source_duration_seconds"), read_error).value_or(0);
  // Plain TRY is enough here because usage_from_json already fails with a ReadError.
  if (const json::Json* usage = json_fields::member(value, "usage")) job.usage = TRY(usage_from_json(*usage));
  return job;
}

std::expected<std::vector<Upgrade>, std::string> parse_legacy_store(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->is_object()) return std::unexpected(std::string("expected an object"));
  auto it = doc->find("upgrades");
  if (it == doc->end()) return std::unexpected(json_fields::missing_field("upgrades"));
  if (!it->is_array()) return std::unexpected(json_fields::type_error("upgrades", "an array"));
  std::vector<Upgrade> jobs;
  for (const auto& item : *it) {
    auto job = upgrade_from_json(item);
    // Jobs read so far are dropped with the error. A partial list would let the migration delete a
    // store that still holds unread entries.
    if (!job) return std::unexpected(job.error().message);
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

// Uses the full to_json form, so the required keys are present when the text is parsed again.
std::string legacy_store_text(const std::vector<Upgrade>& jobs) {
  json::Json list = json::Json::array();
  for (const auto& job : jobs) list.push_back(to_json(job));
  json::Json doc = json::Json::object();
  doc["upgrades"] = std::move(list);
  return json::dump(doc, 2);
}

}  // namespace parlix::upgrades

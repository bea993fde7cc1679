#include "jobs/upgrade_records.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/time_format.h"
#include "base/try.h"

namespace parlix::upgrades {

namespace {

constexpr std::string_view kStatusNames[] = {"queued", "processing", "complete", "failed"};

json::Json opt(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }
json::Json opt(const std::optional<std::uint64_t>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

// Reads one optional member: missing and null are absent, a wrong type fails.
template <class T>
std::expected<std::optional<T>, ReadError> optional_member(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::unexpected(ReadError{fmt::format("field `{}` is not a string", key)});
    return std::optional<T>(it->template get<std::string>());
  } else {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<std::int64_t>() >= 0)) {
      return std::unexpected(ReadError{fmt::format("field `{}` is not an unsigned number", key)});
    }
    const auto n = it->template get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      return std::unexpected(ReadError{fmt::format("field `{}` is out of range", key)});
    }
    return std::optional<T>(static_cast<T>(n));
  }
}

std::expected<std::string, ReadError> required_string(const json::Json& obj, const char* key) {
  if (!obj.contains(key)) return std::unexpected(ReadError{fmt::format("missing field `{}`", key)});
  auto v = TRY(optional_member<std::string>(obj, key));
  if (!v) return std::unexpected(ReadError{fmt::format("field `{}` is not a string", key)});
  return *v;
}

}  // namespace

std::string_view to_string(UpgradeStatus status) { return kStatusNames[static_cast<int>(status)]; }

std::optional<UpgradeStatus> parse_status(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (kStatusNames[i] == text) return static_cast<UpgradeStatus>(i);
  }
  return std::nullopt;
}

std::string now_iso(const Clock& clock) { return timefmt::utc_millis(clock.wall_now()); }

std::string upgrade_id(Clock::wall_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("upg-{:x}", ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
}

Upgrade Upgrade::new_queued(const Clock& clock, std::string session_id, std::string source_audio_path,
                            std::string model, std::string region, std::uint32_t source_duration_seconds,
                            std::optional<std::string_view> extra_context) {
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
    const auto trimmed = text::trim(*extra_context);
    if (!trimmed.empty()) job.extra_context = std::string(trimmed);
  }
  return job;
}

json::Json to_json(const UpgradeUsage& usage) {
  json::Json out = json::Json::object();
  out["prompt_tokens"] = opt(usage.prompt_tokens);
  out["output_tokens"] = opt(usage.output_tokens);
  out["total_tokens"] = opt(usage.total_tokens);
  out["model_version"] = opt(usage.model_version);
  return out;
}

json::Json to_json(const Upgrade& job) {
  json::Json out = json::Json::object();
  out["id"] = job.id;
  out["session_id"] = opt(job.session_id);
  out["status"] = std::string(to_string(job.status));
  out["queued_at"] = job.queued_at;
  out["started_at"] = opt(job.started_at);
  out["completed_at"] = opt(job.completed_at);
  out["model"] = job.model;
  out["region"] = job.region;
  out["source_audio_path"] = job.source_audio_path;
  out["transcript"] = job.transcript;
  out["error_message"] = opt(job.error_message);
  out["error_code"] = opt(job.error_code);
  out["usage"] = to_json(job.usage);
  out["source_duration_seconds"] = job.source_duration_seconds;
  out["extra_context"] = opt(job.extra_context);
  return out;
}

std::expected<UpgradeUsage, ReadError> usage_from_json(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(ReadError{"usage is not an object"});
  UpgradeUsage u;
  auto p = optional_member<std::uint64_t>(value, "prompt_tokens");
  auto o = optional_member<std::uint64_t>(value, "output_tokens");
  auto t = optional_member<std::uint64_t>(value, "total_tokens");
  auto m = optional_member<std::string>(value, "model_version");
  for (const auto* e : {&p, &o, &t}) {
    if (!*e) return std::unexpected(e->error());
  }
  if (!m) return std::unexpected(m.error());
  u.prompt_tokens = *p;
  u.output_tokens = *o;
  u.total_tokens = *t;
  u.model_version = *m;
  return u;
}

std::expected<Upgrade, ReadError> upgrade_from_json(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(ReadError{"upgrade is not an object"});
  Upgrade job;
  for (auto [key, field] : {std::pair{"id", &job.id}, std::pair{"queued_at", &job.queued_at},
                            std::pair{"model", &job.model}, std::pair{"region", &job.region},
                            std::pair{"source_audio_path", &job.source_audio_path}}) {
    auto v = TRY(required_string(value, key));
    *field = std::move(v);
  }
  auto status_text = TRY(required_string(value, "status"));
  const auto status = parse_status(status_text);
  if (!status) return std::unexpected(ReadError{fmt::format("unknown status `{}`", status_text)});
  job.status = *status;
  for (auto [key, field] : {std::pair{"session_id", &job.session_id}, std::pair{"started_at", &job.started_at},
                            std::pair{"completed_at", &job.completed_at},
                            std::pair{"error_message", &job.error_message},
                            std::pair{"error_code", &job.error_code},
                            std::pair{"extra_context", &job.extra_context}}) {
    auto v = TRY(optional_member<std::string>(value, key));
    *field = std::move(v);
  }
  auto transcript = TRY(optional_member<std::string>(value, "transcript"));
  job.transcript = transcript.value_or("");
  auto duration = TRY(optional_member<std::uint32_t>(value, "source_duration_seconds"));
  job.source_duration_seconds = duration.value_or(0);
  if (auto it = value.find("usage"); it != value.end() && !it->is_null()) {
    auto usage = TRY(usage_from_json(*it));
    job.usage = std::move(usage);
  }
  return job;
}

std::expected<std::vector<Upgrade>, std::string> parse_legacy_store(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->is_object()) return std::unexpected(std::string("expected an object"));
  auto it = doc->find("upgrades");
  if (it == doc->end()) return std::unexpected(std::string("missing field `upgrades`"));
  if (!it->is_array()) return std::unexpected(std::string("field `upgrades` is not an array"));
  std::vector<Upgrade> jobs;
  for (const auto& item : *it) {
    auto job = upgrade_from_json(item);
    if (!job) return std::unexpected(job.error().message);
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

std::string legacy_store_text(const std::vector<Upgrade>& jobs) {
  json::Json list = json::Json::array();
  for (const auto& job : jobs) list.push_back(to_json(job));
  json::Json doc = json::Json::object();
  doc["upgrades"] = std::move(list);
  return json::dump(doc, 2);
}

}  // namespace parlix::upgrades

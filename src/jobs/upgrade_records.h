#pragma once
// An upgrade job: a full new transcription of one session's audio, held in memory while it
// waits, runs or has failed. Its JSON form is what the page receives; reading exists only for
// the store older versions left behind.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "jobs/job_records.h"
#include "speech/vertex_protocol.h"

namespace parlix::upgrades {

using UpgradeStatus = jobs::JobStatus;
using jobs::is_active;
using jobs::now_iso;

struct UpgradeUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::string> model_version;
  bool operator==(const UpgradeUsage&) const = default;
};

struct Upgrade {
  std::string id;
  std::optional<std::string> session_id;
  UpgradeStatus status = UpgradeStatus::queued;
  std::string queued_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::string model;
  std::string region;
  std::string source_audio_path;
  std::string transcript;
  std::optional<std::string> error_message;
  std::optional<std::string> error_code;
  UpgradeUsage usage;
  std::uint32_t source_duration_seconds = 0;  // 0: not given
  std::optional<std::string> extra_context;   // trimmed, never blank

  // A queued job stamped with the clock's current time.
  static Upgrade new_queued(const Clock& clock, std::string session_id, std::string source_audio_path,
                            std::string model, std::string region, std::uint32_t source_duration_seconds,
                            std::optional<std::string_view> extra_context);
  bool operator==(const Upgrade&) const = default;
};

// "upg-" + nanoseconds since the epoch in lower-case hex; "upg-0" before the epoch.
std::string upgrade_id(Clock::wall_point t);

// All 15 keys in field order, absent values as null; usage always an object of four.
json::Json to_json(const Upgrade& job);
json::Json to_json(const UpgradeUsage& usage);

struct ReadError {
  std::string message;  // "missing field `region`", "unknown status `x`", ...
};
std::expected<Upgrade, ReadError> upgrade_from_json(const json::Json& value);
std::expected<UpgradeUsage, ReadError> usage_from_json(const json::Json& value);

// The legacy store: {"upgrades": [...]}; duplicate keys anywhere fail the read.
std::expected<std::vector<Upgrade>, std::string> parse_legacy_store(std::string_view text);
std::string legacy_store_text(const std::vector<Upgrade>& jobs);

}  // namespace parlix::upgrades

/*
 * Converts a single JSON store into one Markdown file per job. The store is read and parsed in
 * full before anything is written; then jobs with valid ids go through summary_path and
 * write_summary_md. The rename comes last, and once it succeeds a later run finds no store and
 * returns at once.
 */
#include "jobs/summary_migration.h"

#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "jobs/summary_file.h"

namespace parlix::summaries {

void migrate_legacy_store(const std::filesystem::path& folder) {
  const auto legacy = folder / "summaries.json";
  std::error_code ec;
  if (!std::filesystem::exists(legacy, ec)) return;
  const auto text = files::read_text(legacy);
  if (!text) {
    log::line(kLogTag, "migration: read failed: {}", text.error().message());
    return;
  }
  std::vector<Summary> jobs;
  std::string parse_error;
  if (const auto parsed = json::parse_strict(*text); !parsed) {
    parse_error = parsed.error().to_string();
  } else if (!parsed->is_object() || !parsed->contains("summaries")) {
    parse_error = json_fields::missing_field("summaries");
  } else if (!(*parsed)["summaries"].is_array()) {
    parse_error = json_fields::type_error("summaries", "an array");
  } else {
    for (const auto& item : (*parsed)["summaries"]) {
      auto job = summary_from_json(item);
      // One bad entry ends the migration before a single file is written, even if the entries
      // ahead of it parsed.
      if (!job) {
        parse_error = job.error();
        break;
      }
      jobs.push_back(std::move(*job));
    }
  }
  if (!parse_error.empty()) {
    log::line(kLogTag, "migration: parse failed: {} — leaving JSON in place", parse_error);
    return;
  }
  std::size_t converted = 0;
  for (const auto& job : jobs) {
    if (!has_valid_ids(job)) {
      log::line(kLogTag, "migration: skip job {}: invalid session id {}", text::debug_quoted(job.id),
                text::debug_quoted(job.session_id.value_or("")));
      continue;
    }
    const auto path = summary_path(folder, job);
    // An existing job file wins over the store, so running again after a failed rename does not
    // overwrite it. Such a job is not counted as converted.
    if (std::filesystem::exists(path, ec)) continue;
    if (auto written = write_summary_md(path, job); !written) {
      log::line(kLogTag, "migration: write {} failed: {}", path.string(), written.error().message());
    } else {
      ++converted;
    }
  }
  auto archive = legacy;
  // Only the last extension is replaced, and the missing dot is added: summaries.json becomes
  // summaries.json.migrated.
  archive.replace_extension("json.migrated");
  std::filesystem::rename(legacy, archive, ec);
  if (ec) log::line(kLogTag, "migration: archive rename failed: {}", ec.message());
  log::line(kLogTag, "migration: {}/{} converted; legacy archived as {}", converted, jobs.size(), archive.string());
}

}  // namespace parlix::summaries

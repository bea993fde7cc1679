#include "jobs/summary_store.h"

#include <string>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "jobs/summary_file.h"
#include "jobs/summary_migration.h"

namespace parlix::summaries {
namespace {

bool is_job_file_name(const std::filesystem::path& path) {
  if (path.extension() != ".md") return false;
  const std::string stem = path.stem().string();
  return text::is_valid_utf8(stem) && stem.size() >= 8 && (stem.ends_with("_summary") || stem.starts_with("summary-"));
}

}  // namespace

SummaryStore SummaryStore::load(const std::filesystem::path& folder) {
  migrate_legacy_store(folder);
  SummaryStore store;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return store;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto path = it->path();
    if (!is_job_file_name(path)) continue;
    const auto text = files::read_text(path);
    if (!text) {
      log::line(kLogTag, "skip {}: {}", path.string(), text.error().message());
      continue;
    }
    auto job = parse_summary_md(*text);
    if (!job) {
      log::line(kLogTag, "skip {}: {}", path.string(), job.error());
      continue;
    }
    if (!has_valid_ids(*job)) {
      log::line(kLogTag, "skip {}: invalid session id", path.string());
      continue;
    }
    store.jobs_.push_back(std::move(*job));
  }
  std::size_t requeued = 0;
  for (auto& job : store.jobs_) {
    if (job.status != SummaryStatus::processing) continue;
    job.status = SummaryStatus::queued;
    job.started_at.reset();
    ++requeued;
  }
  if (requeued > 0) log::line(kLogTag, "crash recovery: {} jobs requeued", requeued);
  return store;
}

Summary* SummaryStore::get_mut(std::string_view id) {
  for (auto& job : jobs_) {
    if (job.id == id) return &job;
  }
  return nullptr;
}

std::optional<Summary> SummaryStore::remove(std::string_view id) {
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->id != id) continue;
    Summary removed = std::move(*it);
    jobs_.erase(it);
    return removed;
  }
  return std::nullopt;
}

}  // namespace parlix::summaries

/*
 * Finds the summary job files in a folder, reads them into a list and serves that list. The
 * reading runs either at once or on a thread whose result loaded() collects at the first access;
 * jobs(), get_mut and remove go through it. Until then the list lives in a future inside Loading,
 * afterwards in jobs_.
 */
#include "jobs/summary_store.h"

#include <dirent.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_priority.h"
#include "jobs/summary_file.h"
#include "jobs/summary_migration.h"
#include "library/rename.h"

namespace parlix::summaries {
namespace {

// Accepts "x_summary.md" and "summary-x.md", in this exact case. A stem that is not valid UTF-8 is
// passed over without a log line.
bool is_job_file_name(std::string_view name) {
  if (!name.ends_with(".md")) return false;
  const std::string_view stem = name.substr(0, name.size() - 3);
  return stem.size() >= 8 && (stem.ends_with("_summary") || stem.starts_with("summary-")) && text::is_valid_utf8(stem);
}

// The job files' names, read straight from the folder: a large library holds some hundred
// thousand other names, which need no path each.
std::vector<std::string> job_file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  // A folder that cannot be opened counts as one without jobs.
  if (!dir) return names;
  while (const struct dirent* entry = ::readdir(dir.get()))
    if (is_job_file_name(entry->d_name)) names.emplace_back(entry->d_name);
  return names;
}

std::vector<Summary> read_jobs(const std::filesystem::path& folder, const std::atomic<bool>& stop) {
  // Must run before the folder is listed, so that job files it creates are in the listing.
  migrate_legacy_store(folder);
  const auto names = job_file_names(folder);
  std::vector<Summary> jobs;
  jobs.reserve(names.size());
  for (const auto& name : names) {
    // A stop ends the loop between two files and gives a shortened list, which is only fit to be
    // thrown away.
    if (stop.load(std::memory_order_relaxed)) break;
    const auto path = folder / name;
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
    jobs.push_back(std::move(*job));
  }
  std::size_t requeued = 0;
  for (auto& job : jobs) {
    // No worker runs yet for these jobs, so processing can only be left over from an earlier run.
    // The change is made in memory; this function does not write it to the job's file.
    if (job.status != SummaryStatus::processing) continue;
    job.status = SummaryStatus::queued;
    job.started_at.reset();
    ++requeued;
  }
  if (requeued > 0) log::line(kLogTag, "crash recovery: {} jobs requeued", requeued);
  return jobs;
}

}  // namespace

// Lives on the heap so that the address of stop, which the thread holds by reference, stays the
// same when the store is moved.
struct SummaryStore::Loading {
  std::atomic<bool> stop{false};
  std::future<std::vector<Summary>> jobs;
  std::thread thread;

  ~Loading() {
    // Stop is set first so that the join waits for at most the file being read, not the whole
    // folder. The join must end before the members go, as the thread still reads stop.
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// These are defined here because deleting a Loading needs its full type, which the header only
// declares.
SummaryStore::SummaryStore() = default;
SummaryStore::SummaryStore(SummaryStore&&) noexcept = default;
SummaryStore& SummaryStore::operator=(SummaryStore&&) noexcept = default;
SummaryStore::~SummaryStore() = default;

SummaryStore SummaryStore::load(const std::filesystem::path& folder) {
  SummaryStore store;
  const std::atomic<bool> never{false};
  store.jobs_ = read_jobs(folder, never);
  return store;
}

SummaryStore SummaryStore::load_in_background(const std::filesystem::path& folder) {
  SummaryStore store;
  store.loading_ = std::make_unique<Loading>();
  Loading& loading = *store.loading_;
  std::promise<std::vector<Summary>> result;
  loading.jobs = result.get_future();
  std::promise<void> locked;
  auto holding = locked.get_future();
  loading.thread =
      std::thread([folder, &stop = loading.stop, result = std::move(result), locked = std::move(locked)]() mutable {
        std::lock_guard ids_lock(sessions::session_ids_lock(folder));
        locked.set_value();
        thread_priority::yield_to_others();
        result.set_value(read_jobs(folder, stop));
      });
  // Returns once the thread holds the session-id lock. A caller that already holds this lock would
  // wait here forever.
  holding.wait();
  return store;
}

std::vector<Summary>& SummaryStore::loaded() const {
  if (loading_) {
    // The future gives its value once, so loading_ is reset right after and later calls go
    // straight to jobs_. The reset also joins the thread.
    jobs_ = loading_->jobs.get();
    loading_.reset();
  }
  return jobs_;
}

// The pointer leads into the vector, so it holds only until a job is added or removed.
Summary* SummaryStore::get_mut(std::string_view id) {
  for (auto& job : jobs()) {
    if (job.id == id) return &job;
  }
  return nullptr;
}

std::optional<Summary> SummaryStore::remove(std::string_view id) {
  auto& all = jobs();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->id != id) continue;
    Summary removed = std::move(*it);
    all.erase(it);
    return removed;
  }
  return std::nullopt;
}

}  // namespace parlix::summaries

#include "jobs/summary_queue.h"

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "jobs/summary_file.h"
#include "library/rename.h"

namespace parlix::summaries {

SummaryQueue::SummaryQueue(std::filesystem::path dir, SummaryStore store)
    : dir_(std::move(dir)), store_(std::move(store)) {}

std::shared_ptr<SummaryQueue> SummaryQueue::create(std::filesystem::path dir) {
  auto store = SummaryStore::load_in_background(dir);
  return std::shared_ptr<SummaryQueue>(new SummaryQueue(std::move(dir), std::move(store)));
}

// Files are deleted under their path lock, which save_one holds from its copy of the job to the
// end of its write: a save that copied a job before its removal finishes first and its file is
// then deleted, and a later save finds no job. So a removed job's file never comes back and a
// replaced job's copy never lands over its successor's file.
void SummaryQueue::delete_files(const std::vector<Summary>& removed) const {
  std::lock_guard ids_lock(sessions::session_ids_lock(dir_));
  for (const auto& job : removed) {
    if (!has_valid_ids(job)) continue;
    const auto path = summary_path(dir_, job);
    std::lock_guard file_lock(files::path_lock(path));
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

std::string SummaryQueue::enqueue(Summary job) {
  std::string id = job.id;
  std::vector<Summary> removed;
  // A rename between the removal of the session's older jobs and the deletion of their files
  // would move a file whose job is gone.
  std::lock_guard ids_lock(sessions::session_ids_lock(dir_));
  {
    std::lock_guard l(mutex_);
    if (job.session_id) {
      std::vector<std::string> same_session;
      for (const auto& other : store_.jobs()) {
        if (other.session_id == job.session_id) same_session.push_back(other.id);
      }
      for (const auto& other_id : same_session) {
        if (auto old = store_.remove(other_id)) removed.push_back(std::move(*old));
      }
    }
    store_.jobs().push_back(std::move(job));
  }
  delete_files(removed);
  save_one(id);
  wake();
  return id;
}

std::optional<Summary> SummaryQueue::get(std::string_view id) const {
  std::lock_guard l(mutex_);
  for (const auto& job : store_.jobs()) {
    if (job.id == id) return job;
  }
  return std::nullopt;
}

namespace {
std::vector<Summary> summaries_newest_first(std::vector<Summary> jobs) {
  std::ranges::stable_sort(jobs, [](const Summary& a, const Summary& b) { return a.queued_at > b.queued_at; });
  return jobs;
}
}  // namespace

std::vector<Summary> SummaryQueue::list() const {
  std::vector<Summary> jobs;
  {
    std::lock_guard l(mutex_);
    jobs = store_.jobs();
  }
  return summaries_newest_first(std::move(jobs));
}

std::vector<Summary> SummaryQueue::list_of(const std::unordered_set<std::string>& session_ids) const {
  std::vector<Summary> jobs;
  {
    std::lock_guard l(mutex_);
    for (const auto& job : store_.jobs())
      if (job.session_id && session_ids.contains(*job.session_id)) jobs.push_back(job);
  }
  return summaries_newest_first(std::move(jobs));
}

bool SummaryQueue::retry(std::string_view id) {
  {
    std::lock_guard l(mutex_);
    Summary* job = store_.get_mut(id);
    if (!job || job->status != SummaryStatus::failed) return false;
    job->status = SummaryStatus::queued;
    job->started_at.reset();
    job->completed_at.reset();
    job->error_code.reset();
    job->error_message.reset();
    job->overview.clear();
    job->decisions.clear();
    job->action_items.clear();
    job->raw_text.clear();
  }
  save_one(id);
  wake();
  return true;
}

std::optional<Summary> SummaryQueue::remove(std::string_view id) {
  std::optional<Summary> removed;
  std::lock_guard ids_lock(sessions::session_ids_lock(dir_));
  {
    std::lock_guard l(mutex_);
    removed = store_.remove(id);
  }
  if (removed) delete_files({*removed});
  return removed;
}

std::vector<std::string> SummaryQueue::remove_session(std::string_view session_id) {
  std::vector<Summary> removed;
  std::lock_guard ids_lock(sessions::session_ids_lock(dir_));
  {
    std::lock_guard l(mutex_);
    std::vector<std::string> ids;
    for (const auto& job : store_.jobs())
      if (job.session_id == session_id) ids.push_back(job.id);
    for (const auto& id : ids)
      if (auto old = store_.remove(id)) removed.push_back(std::move(*old));
  }
  delete_files(removed);
  std::vector<std::string> ids;
  ids.reserve(removed.size());
  for (const auto& job : removed) ids.push_back(job.id);
  return ids;
}

void SummaryQueue::save_one(std::string_view id) {
  // The file is named after the job's session as it is now: no rename runs until it is written.
  std::lock_guard ids_lock(sessions::session_ids_lock(dir_));
  // Copy, lock that path, and copy again to write the state current under the path lock.
  const auto first = get(id);
  if (!first) return;
  if (!has_valid_ids(*first)) {
    log::line(kLogTag, "save_one({}): invalid session id, not written", text::debug_quoted(id));
    return;
  }
  const auto path = summary_path(dir_, *first);
  std::lock_guard file_lock(files::path_lock(path));
  const auto job = get(id);
  if (!job || summary_path(dir_, *job) != path) {
    if (job) save_one(id);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (auto written = write_summary_md(path, *job); !written) {
    log::line(kLogTag, "save_one({}): {}", id, written.error().message());
  }
}

bool SummaryQueue::update(std::string_view id, const std::function<void(Summary&)>& change) {
  std::lock_guard l(mutex_);
  Summary* job = store_.get_mut(id);
  if (!job) return false;
  change(*job);
  return true;
}

std::vector<std::string> SummaryQueue::move_session(std::string_view old_id, std::string_view new_id) {
  std::vector<std::string> moved;
  {
    std::lock_guard l(mutex_);
    for (auto& job : store_.jobs()) {
      if (job.session_id != old_id) continue;
      job.session_id = std::string(new_id);
      moved.push_back(job.id);
    }
  }
  for (const auto& id : moved) save_one(id);
  return moved;
}

std::optional<std::string> SummaryQueue::pick_next() const {
  std::lock_guard l(mutex_);
  const Summary* best = nullptr;
  for (const auto& job : store_.jobs()) {
    if (job.status != SummaryStatus::queued) continue;
    if (!best || job.queued_at < best->queued_at) best = &job;
  }
  return best ? std::optional<std::string>(best->id) : std::nullopt;
}

void SummaryQueue::wake() { wake_up_.notify_one(); }

bool SummaryQueue::wait(std::stop_token stop) { return wake_up_.wait(stop); }

void mark_failed(SummaryQueue& queue, const Clock& clock, std::string_view id, std::string_view code,
                 std::string_view message) {
  const std::string now = now_iso(clock);
  queue.update(id, [&](Summary& job) {
    job.status = SummaryStatus::failed;
    job.completed_at = now;
    job.error_code = std::string(code);
    job.error_message = std::string(message);
  });
}

void emit_update(platform::AppHandle& app, const SummaryQueue& queue, std::string_view id) {
  if (const auto job = queue.get(id)) app.emit("summary-updated", to_json(*job));
}

}  // namespace parlix::summaries

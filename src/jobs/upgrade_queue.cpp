/*
 * Keeps the upgrade jobs in one vector under one mutex and carries each job from queued through
 * processing to complete or failed. Readers receive copies, which can be out of date as soon as
 * the lock is released, and status changes go through with_job, which does nothing when the id is
 * gone. Enqueueing or retrying a job notifies once the lock is released; the worker then asks
 * next_queued for an id and start for the job. Before the queue exists, a separate path turns the
 * complete jobs of a legacy JSON store into documents on disk.
 */
#include "jobs/upgrade_queue.h"

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "library/session_files.h"

namespace parlix::upgrades {

// The migration must come first because it reads dir, which the next line moves from. When it
// cannot read, parse or write, it logs and returns, so the queue is created all the same.
std::shared_ptr<UpgradeQueue> UpgradeQueue::create(std::filesystem::path dir, Clock& clock) {
  migrate_legacy_store(dir);
  return std::shared_ptr<UpgradeQueue>(new UpgradeQueue(std::move(dir), clock));
}

// f runs while mutex_ is held, and std::mutex is not recursive, so f must not call back into the
// queue. It gets a reference into store_ that is valid only during the call. The result tells
// whether the id was found, not whether f changed anything.
template <class F>
bool UpgradeQueue::with_job(std::string_view id, F&& f) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(store_.begin(), store_.end(), [&](const Upgrade& j) { return j.id == id; });
  if (it == store_.end()) return false;
  f(*it);
  return true;
}

std::string UpgradeQueue::enqueue(Upgrade job) {
  // Copied now because the job, id included, is moved into the list below.
  std::string id = job.id;
  {
    std::lock_guard lock(mutex_);
    store_.push_back(std::move(job));
  }
  // Notified outside the lock, so a woken worker does not at once block on the mutex.
  notify_.notify_one();
  return id;
}

std::optional<std::string> UpgradeQueue::enqueue_unless_session_has_one(Upgrade job) {
  std::string id = job.id;
  {
    std::lock_guard lock(mutex_);
    // The test of j.session_id comes first because two empty optionals compare equal; without it,
    // jobs that have no session would block one another.
    const bool taken = std::any_of(store_.begin(), store_.end(),
                                   [&](const Upgrade& j) { return j.session_id && j.session_id == job.session_id; });
    if (taken) return std::nullopt;
    store_.push_back(std::move(job));
  }
  notify_.notify_one();
  return id;
}

std::optional<Upgrade> UpgradeQueue::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(store_.begin(), store_.end(), [&](const Upgrade& j) { return j.id == id; });
  if (it == store_.end()) return std::nullopt;
  return *it;
}

namespace {
// queued_at is compared as text, which follows time only while the stamps share one fixed-width
// format. With active jobs from 10:00 and 11:00 and an inactive one from 12:00, the order is
// 11:00, 10:00, 12:00.
std::vector<Upgrade> active_then_newest(std::vector<Upgrade> jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Upgrade& a, const Upgrade& b) {
    const bool aa = is_active(a.status), ba = is_active(b.status);
    if (aa != ba) return aa;
    return a.queued_at > b.queued_at;
  });
  return jobs;
}
}  // namespace

std::vector<Upgrade> UpgradeQueue::list() const {
  std::vector<Upgrade> jobs;
  {
    std::lock_guard lock(mutex_);
    // Only the copy is made under the lock; the sort works on that copy, so it does not hold up
    // the worker.
    jobs = store_;
  }
  return active_then_newest(std::move(jobs));
}

std::vector<Upgrade> UpgradeQueue::list_of(const std::unordered_set<std::string>& session_ids) const {
  std::vector<Upgrade> jobs;
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : store_)
      if (job.session_id && session_ids.contains(*job.session_id)) jobs.push_back(job);
  }
  return active_then_newest(std::move(jobs));
}

bool UpgradeQueue::retry(std::string_view id) {
  bool queued = false;
  with_job(id, [&](Upgrade& j) {
    // Leaves the job alone unless it failed, so a running one cannot be started twice. The caller
    // gets false both here and for an unknown id.
    if (j.status != UpgradeStatus::failed) return;
    // queued_at is kept, so the job returns to its old place and runs before jobs queued after it.
    // The partial transcript must go, as the next run appends to it.
    j.status = UpgradeStatus::queued;
    j.started_at.reset();
    j.completed_at.reset();
    j.error_message.reset();
    j.error_code.reset();
    j.transcript.clear();
    queued = true;
  });
  if (queued) notify_.notify_one();
  return queued;
}

std::optional<Upgrade> UpgradeQueue::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(store_.begin(), store_.end(), [&](const Upgrade& j) { return j.id == id; });
  if (it == store_.end()) return std::nullopt;
  // Moved out before the erase, which ends this element or shifts later ones over it.
  Upgrade job = std::move(*it);
  store_.erase(it);
  return job;
}

std::vector<std::string> UpgradeQueue::remove_session(std::string_view session_id) {
  std::vector<std::string> ids;
  std::lock_guard lock(mutex_);
  std::erase_if(store_, [&](const Upgrade& j) {
    // An empty optional never equals a value, so jobs without a session stay in the list.
    if (j.session_id != session_id) return false;
    ids.push_back(j.id);
    return true;
  });
  return ids;
}

std::vector<std::string> UpgradeQueue::move_session(const std::filesystem::path& folder, std::string_view old_id,
                                                    std::string_view new_id) {
  namespace fs = std::filesystem;
  // Gives both sides the same spelling with a trailing separator: "/data/rec" and
  // "/data/x/../rec/" both become "/data/rec/". It works on the text alone and does not resolve
  // symbolic links.
  const auto as_folder = [](const fs::path& p) { return (p / "").lexically_normal(); };
  const fs::path home = as_folder(folder);
  std::vector<std::string> moved;
  std::lock_guard lock(mutex_);
  for (auto& job : store_) {
    if (job.session_id != old_id) continue;
    // The id changes for each matching job, even when its source lies elsewhere and keeps its
    // path.
    job.session_id = std::string(new_id);
    // The audio moved with the session: "<old id>.<ext>" in the folder is now "<new id>.<ext>".
    const fs::path source(job.source_audio_path);
    const std::string name = source.filename().string();
    // The size test guards the index after it, and the dot keeps longer ids apart. For "a1"
    // renamed to "b2", "a1.wav" becomes "b2.wav", while "a10.wav" has a 0 where the dot must be
    // and is left alone.
    if (as_folder(source.parent_path()) == home && name.starts_with(old_id) && name.size() > old_id.size() &&
        name[old_id.size()] == '.') {
      job.source_audio_path = (source.parent_path() / (std::string(new_id) + name.substr(old_id.size()))).string();
    }
    moved.push_back(job.id);
  }
  return moved;
}

std::optional<std::string> UpgradeQueue::next_queued() const {
  std::lock_guard lock(mutex_);
  const Upgrade* best = nullptr;
  for (const auto& j : store_) {
    if (j.status == UpgradeStatus::queued && (!best || j.queued_at < best->queued_at)) best = &j;
  }
  if (!best) return std::nullopt;
  // best points into store_, so the id is copied out while the lock is still held.
  return best->id;
}

// The job can be deleted between next_queued and this call; the lambda then never runs and out
// stays empty. Otherwise the copy is taken after the changes, so it already shows processing.
std::optional<Upgrade> UpgradeQueue::start(std::string_view id) {
  std::optional<Upgrade> out;
  const auto now = now_iso(clock_);
  with_job(id, [&](Upgrade& j) {
    j.status = UpgradeStatus::processing;
    j.started_at = now;
    out = j;
  });
  return out;
}

void UpgradeQueue::append_transcript(std::string_view id, std::string_view piece) {
  with_job(id, [&](Upgrade& j) { j.transcript.append(piece); });
}

void UpgradeQueue::mark_failed(std::string_view id, std::string_view code, std::string_view message) {
  const auto now = now_iso(clock_);
  with_job(id, [&](Upgrade& j) {
    j.status = UpgradeStatus::failed;
    j.completed_at = now;
    j.error_code = std::string(code);
    j.error_message = std::string(message);
  });
}

// Does not notify: the worker calls this only once a stop is requested. Clearing the transcript
// keeps the cut-off text out of a later run, and the unchanged queued_at keeps the job's turn.
void UpgradeQueue::put_back(std::string_view id) {
  with_job(id, [](Upgrade& j) {
    j.status = UpgradeStatus::queued;
    j.started_at.reset();
    j.transcript.clear();
  });
}

void UpgradeQueue::mark_complete(std::string_view id, const vertex::TranscriptionResult& result) {
  const auto now = now_iso(clock_);
  with_job(id, [&](Upgrade& j) {
    j.status = UpgradeStatus::complete;
    j.completed_at = now;
    // The final text replaces the pieces that append_transcript gathered while streaming.
    j.transcript = result.text;
    j.usage = UpgradeUsage{result.prompt_tokens, result.output_tokens, result.total_tokens, result.model_version};
  });
}

void emit_update(platform::AppHandle& app, const UpgradeQueue& queue, std::string_view id) {
  if (auto job = queue.get(id)) app.emit("upgrade-updated", to_json(*job));
}

std::expected<void, IoError> write_upgrade_document(const std::filesystem::path& dir, const Upgrade& job) {
  const session_files::UpgradeDocument document{job.model,
                                                job.region,
                                                job.started_at,
                                                job.completed_at,
                                                job.usage.prompt_tokens,
                                                job.usage.output_tokens,
                                                job.usage.total_tokens,
                                                job.usage.model_version};
  // Both callers check session_id first, so the empty fallback does not come into play for them.
  return session_files::write_upgrade_markdown(dir, job.session_id.value_or(""), document, job.transcript);
}

void migrate_legacy_store(const std::filesystem::path& dir) {
  const auto path = dir / kLegacyStoreName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  auto text = parlix::files::read_text(path);
  if (!text) {
    log::line("upgrades", "legacy read failed: {}", text.error().message());
    return;
  }
  auto jobs = parse_legacy_store(*text);
  if (!jobs) {
    // An unreadable store may still hold transcripts; it stays for the user to recover.
    log::line("upgrades", "legacy parse failed: {}; keeping {}", jobs.error(), kLegacyStoreName);
    return;
  }
  std::size_t migrated = 0;
  std::vector<Upgrade> unwritten;
  for (const auto& job : *jobs) {
    // Jobs passed over here are not carried on: they go when the store is deleted or rewritten.
    if (job.status != UpgradeStatus::complete || !job.session_id) continue;
    // A document already on disk counts as done and is not overwritten, so a repeated migration
    // picks up where the last one ended.
    if (std::filesystem::exists(dir / (*job.session_id + "_upgrade.md"), ec)) continue;
    auto written = write_upgrade_document(dir, job);
    if (!written) {
      log::line("upgrades", "legacy migrate {} failed: {}", job.id, written.error().message());
      unwritten.push_back(job);
      continue;
    }
    ++migrated;
  }
  if (!unwritten.empty()) {
    // Keep what could not be moved, so a later start can try again.
    auto kept = parlix::files::write_atomic(path, legacy_store_text(unwritten), "json.tmp");
    if (!kept) log::line("upgrades", "legacy rewrite failed: {}", kept.error().message());
    log::line("upgrades", "legacy cleanup: migrated {} complete entries, kept {} in {}", migrated, unwritten.size(),
              kLegacyStoreName);
    return;
  }
  // remove returns false without an error when the file is already gone, so only a set ec counts
  // as a failure.
  if (!std::filesystem::remove(path, ec) && ec) {
    log::line("upgrades", "legacy delete failed: {}", ec.message());
    return;
  }
  log::line("upgrades", "legacy cleanup: migrated {} complete entries, deleted {}", migrated, kLegacyStoreName);
}

}  // namespace parlix::upgrades

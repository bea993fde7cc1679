#pragma once
// The one shared list of summary jobs: commands queue, list, retry and delete jobs, the worker
// takes the next one and records its progress. Every change is made in memory under the mutex
// first and written to the job's file afterwards from a copy, outside the mutex.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "jobs/summary_store.h"
#include "jobs/wake_up.h"
#include "platform/app_handle.h"

namespace parlix::summaries {

class SummaryQueue {
 public:
  // Loads the folder's job files in the background (SummaryStore::load_in_background).
  static std::shared_ptr<SummaryQueue> create(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }

  // Replaces every job of the same session (removing its file), appends the job, saves it and
  // wakes the worker.
  std::string enqueue(Summary job);
  std::optional<Summary> get(std::string_view id) const;
  // Newest queued_at first; equal stamps keep list order.
  std::vector<Summary> list() const;
  // As list(), the jobs of these sessions only (copied alone: the whole list can be long).
  std::vector<Summary> list_of(const std::unordered_set<std::string>& session_ids) const;
  // A failed job back to queued with its results cleared (usage, vendor and session kept).
  bool retry(std::string_view id);
  // Removes the job and its file.
  std::optional<Summary> remove(std::string_view id);
  // Writes the job's current state to its file; a failure is logged.
  void save_one(std::string_view id);

  // The session's jobs follow its rename: their session id becomes new_id and each is saved
  // under its new name. The caller holds sessions::session_ids_lock(dir()) across the rename of
  // the files and this call. The ids of the jobs moved.
  std::vector<std::string> move_session(std::string_view old_id, std::string_view new_id);

  // The deleted session's jobs go, in any state, with their files; the worker's results for a
  // job gone are written nowhere. The ids of the jobs removed.
  std::vector<std::string> remove_session(std::string_view session_id);

  // Runs change on the job under the mutex; false when there is no such job.
  bool update(std::string_view id, const std::function<void(Summary&)>& change);
  // The id of the oldest queued job (smallest queued_at, earliest in the list among equals).
  std::optional<std::string> pick_next() const;

  // One kept wake-up for the worker: a wake given while nobody waits ends the next wait at once.
  void wake();
  // False when stop was requested first.
  bool wait(std::stop_token stop);

 private:
  explicit SummaryQueue(std::filesystem::path dir, SummaryStore store);
  void delete_files(const std::vector<Summary>& removed) const;

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  SummaryStore store_;
  jobs::WakeUp wake_up_;
};

// State failed with completed_at now and the error; neither saves nor emits.
void mark_failed(SummaryQueue& queue, const Clock& clock, std::string_view id, std::string_view code,
                 std::string_view message);
// "summary-updated" with the job's JSON form; nothing when the job is gone.
void emit_update(platform::AppHandle& app, const SummaryQueue& queue, std::string_view id);

}  // namespace parlix::summaries

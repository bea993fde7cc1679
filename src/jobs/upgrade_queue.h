#pragma once
// The one shared list of upgrade jobs, in memory only: the commands queue, list, retry and
// delete jobs; the worker takes them one at a time. The mutex is held for list work alone,
// never across a file operation, a request or an event.
//
// A restart starts empty. The store older versions left (upgrades.json in the storage folder)
// is migrated once at creation: its complete jobs become upgrade documents.
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/io_error.h"
#include "jobs/upgrade_records.h"
#include "jobs/wake_up.h"
#include "platform/app_handle.h"
#include "speech/vertex_protocol.h"

namespace parlix::upgrades {

inline constexpr std::string_view kLegacyStoreName = "upgrades.json";

class UpgradeQueue {
 public:
  // Migrates the legacy store of `dir`, then starts with an empty list.
  static std::shared_ptr<UpgradeQueue> create(std::filesystem::path dir, Clock& clock = real_clock());

  const std::filesystem::path& dir() const { return dir_; }
  Clock& clock() const { return clock_; }
  jobs::WakeUp& notify() { return notify_; }

  std::string enqueue(Upgrade job);
  std::optional<Upgrade> get(std::string_view id) const;
  // Active jobs first, each group newest first by queued_at; stable.
  std::vector<Upgrade> list() const;
  // As list(), the jobs of these sessions only.
  std::vector<Upgrade> list_of(const std::unordered_set<std::string>& session_ids) const;
  bool retry(std::string_view id);
  std::optional<Upgrade> remove(std::string_view id);

  // Refuses a job whose session already has one in the list, in any state; the check and the
  // append happen under one lock so two quick starts cannot both pass.
  std::optional<std::string> enqueue_unless_session_has_one(Upgrade job);

  // The session's jobs follow its rename in folder: their session id becomes new_id and a
  // source that is the session's audio in that folder takes the audio's new name. The caller
  // holds sessions::session_ids_lock(folder) across the rename of the files and this call. The
  // ids of the jobs moved.
  std::vector<std::string> move_session(const std::filesystem::path& folder, std::string_view old_id,
                                        std::string_view new_id);

  // The deleted session's jobs go, in any state; the worker's results for a job gone are
  // written nowhere. The ids of the jobs removed.
  std::vector<std::string> remove_session(std::string_view session_id);

  // Worker operations.
  // The id of the queued job with the smallest queued_at (earliest in the list on ties).
  std::optional<std::string> next_queued() const;
  // Sets processing and started_at; the job as it now stands, or none when it is gone.
  std::optional<Upgrade> start(std::string_view id);
  // Appends to the job's transcript; nothing when the job is gone.
  void append_transcript(std::string_view id, std::string_view piece);
  void mark_failed(std::string_view id, std::string_view code, std::string_view message);
  // A job cut off by the shutdown: queued again as it was before it started.
  void put_back(std::string_view id);
  void mark_complete(std::string_view id, const vertex::TranscriptionResult& result);

 private:
  UpgradeQueue(std::filesystem::path dir, Clock& clock) : dir_(std::move(dir)), clock_(clock) {}
  template <class F>
  bool with_job(std::string_view id, F&& f);

  std::filesystem::path dir_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<Upgrade> store_;
  jobs::WakeUp notify_;
};

// Emits "upgrade-updated" with the job's JSON form; nothing when the job is gone.
void emit_update(platform::AppHandle& app, const UpgradeQueue& queue, std::string_view id);

// Writes the session's upgrade document from the job.
std::expected<void, IoError> write_upgrade_document(const std::filesystem::path& dir, const Upgrade& job);

// The legacy migration on its own (create runs it).
void migrate_legacy_store(const std::filesystem::path& dir);

}  // namespace parlix::upgrades

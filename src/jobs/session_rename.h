#pragma once
// Renaming a session together with its jobs. The files move to the new id
// (sessions::rename_session_files) and the session's summary and upgrade jobs follow, queued,
// running and finished, in the queues and in their files. All of it happens under
// sessions::session_ids_lock, under which the workers also look up a job's session and write
// the files named after it, so a worker's write lands wholly before or wholly after a rename.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/summary_queue.h"
#include "jobs/upgrade_queue.h"
#include "platform/app_handle.h"

namespace parlix::jobs {

// The queues whose jobs follow a rename; either may be absent.
struct SessionJobs {
  std::shared_ptr<summaries::SummaryQueue> summaries;
  std::shared_ptr<upgrades::UpgradeQueue> upgrades;
};

struct RenamedSession {
  std::string old_id;
  std::string id;
  std::vector<std::string> summary_jobs;  // the jobs that moved with the session
  std::vector<std::string> upgrade_jobs;
};

// Whether two paths name the same folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The session's new id and the jobs moved, or the rename's error text unchanged. Jobs move only
// from queues of this folder.
std::expected<RenamedSession, std::string> rename_session(const SessionJobs& jobs, const std::filesystem::path& folder,
                                                          std::string_view session_id, std::string_view new_title,
                                                          std::string_view title_source);

// "upgrade-updated" for every upgrade job that moved, so the page finds it under the new id.
void emit_moved_upgrades(platform::AppHandle& app, const SessionJobs& jobs, const RenamedSession& renamed);

}  // namespace parlix::jobs

/*
 * Renames a session's files, then moves its jobs in whichever queues serve the same folder.
 * emit_moved_upgrades takes the result of rename_session and announces the moved upgrade jobs.
 */
#include "jobs/session_rename.h"

#include <mutex>
#include <system_error>

#include "base/try.h"
#include "library/rename.h"

namespace parlix::jobs {
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // equivalent fails when a path does not exist, so the spelling decides then; appending "" makes
  // "x" and "x/" compare equal.
  return std::filesystem::equivalent(a, b, ec) || (a / "").lexically_normal() == (b / "").lexically_normal();
}

std::expected<RenamedSession, std::string> rename_session(const SessionJobs& jobs, const std::filesystem::path& folder,
                                                          std::string_view session_id, std::string_view new_title,
                                                          std::string_view title_source) {
  // Held until return, so the files and both queues change under one lock.
  std::lock_guard ids_lock(sessions::session_ids_lock(folder));
  auto id = TRY(sessions::rename_session_files(folder, session_id, new_title, title_source));
  RenamedSession renamed{std::string(session_id), std::move(id), {}, {}};
  // With the id unchanged, the jobs already carry the right one.
  if (renamed.id == renamed.old_id) return renamed;
  if (jobs.summaries && same_folder(jobs.summaries->dir(), folder)) {
    renamed.summary_jobs = jobs.summaries->move_session(renamed.old_id, renamed.id);
  }
  if (jobs.upgrades && same_folder(jobs.upgrades->dir(), folder)) {
    renamed.upgrade_jobs = jobs.upgrades->move_session(folder, renamed.old_id, renamed.id);
  }
  return renamed;
}

void emit_moved_upgrades(platform::AppHandle& app, const SessionJobs& jobs, const RenamedSession& renamed) {
  if (!jobs.upgrades) return;
  for (const auto& id : renamed.upgrade_jobs) upgrades::emit_update(app, *jobs.upgrades, id);
}

}  // namespace parlix::jobs

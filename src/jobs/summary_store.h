#pragma once
// The summary jobs of the storage folder as the queue holds them: loaded from the job files at
// start-up, after an older summaries.json store was moved into job files, with the jobs a crash
// left processing queued again.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "jobs/summary_records.h"

namespace parlix::summaries {

class SummaryStore {
 public:
  // Every job file of the folder, in listing order. Never fails: problems are logged and the
  // file skipped.
  static SummaryStore load(const std::filesystem::path& folder);
  // The same load on a thread of its own, so a start need not wait for a large library's job
  // files: the first look at the jobs waits for it instead. The thread holds the folder's
  // session-id lock from before this returns until it is done, so no rename moves a job file
  // while the files are read.
  static SummaryStore load_in_background(const std::filesystem::path& folder);

  SummaryStore();
  SummaryStore(SummaryStore&&) noexcept;
  SummaryStore& operator=(SummaryStore&&) noexcept;
  ~SummaryStore();

  // Not thread-safe: the queue asks under its lock.
  std::vector<Summary>& jobs() { return loaded(); }
  const std::vector<Summary>& jobs() const { return loaded(); }
  Summary* get_mut(std::string_view id);
  // Takes the first job with the id out of the list; the queue deletes its file.
  std::optional<Summary> remove(std::string_view id);

 private:
  struct Loading;
  std::vector<Summary>& loaded() const;

  mutable std::unique_ptr<Loading> loading_;
  mutable std::vector<Summary> jobs_;
};

}  // namespace parlix::summaries

#pragma once
// The summary jobs of the storage folder as the queue holds them: loaded from the job files at
// start-up, after an older summaries.json store was moved into job files, with the jobs a crash
// left processing queued again.
#include <filesystem>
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

  std::vector<Summary>& jobs() { return jobs_; }
  const std::vector<Summary>& jobs() const { return jobs_; }
  Summary* get_mut(std::string_view id);
  // Takes the first job with the id out of the list; the queue deletes its file.
  std::optional<Summary> remove(std::string_view id);

 private:
  std::vector<Summary> jobs_;
};

}  // namespace parlix::summaries

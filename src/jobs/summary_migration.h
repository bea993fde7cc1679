#pragma once
// The move of the store older versions kept (<folder>/summaries.json) into one job file per job.
#include <filesystem>

namespace parlix::summaries {

// Writes a job file for each stored job that has none yet and renames the store to
// "summaries.json.migrated". A store that cannot be read or parsed stays as it is; a job whose
// ids would leave the folder is skipped. Problems are logged, never returned.
void migrate_legacy_store(const std::filesystem::path& folder);

}  // namespace parlix::summaries

#pragma once
// A summary job's Markdown file in the storage folder: its name, its bytes, and the reader that
// turns them back into the job. The front matter (library/frontmatter's block) holds the
// record's fields one a line; the body holds the overview, the decisions and the actions.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "jobs/summary_records.h"

namespace parlix::summaries {

// "<session_id>_summary.md", or "summary-<id>.md" for a job without a session.
std::string summary_file_name(const Summary& job);
std::filesystem::path summary_path(const std::filesystem::path& folder, const Summary& job);

// One front-matter line: `key: value` as it stands when it reads back unchanged, else
// `key: "value"` escaped (always so with push_kv_quoted).
void push_kv(std::string& out, std::string_view key, std::string_view value);
void push_kv_quoted(std::string& out, std::string_view key, std::string_view value);

std::string serialize_summary_md(const Summary& job);
// Writes through "<name>.md.tmp" and a rename, so a reader never sees half a file.
std::expected<void, IoError> write_summary_md(const std::filesystem::path& path, const Summary& job);
// The job a file's text describes; the error is "missing id" when its front matter has none.
std::expected<Summary, std::string> parse_summary_md(std::string_view text);

}  // namespace parlix::summaries

#pragma once
// The session library: lists the sessions of the storage folder with a short preview, loads one
// session with all its timed pieces, and searches sessions by title and content. No index and
// no cache: every call lists the folder and reads each file it needs once, so changes made by
// any other part of the system or by the user show at the next call. Malformed files never
// fail a listing: unreadable files count as absent, unparsable numbers as 0, missing keys as
// empty.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/session_listing.h"
#include "library/session_records.h"

namespace parlix::sessions {

// Newest first (by started_at, stable).
std::vector<SessionSummary> scan_sessions(const std::filesystem::path& folder);

// Fails with "Invalid session ID", "Session not found: <id>" or the read error's text.
std::expected<SessionDetail, std::string> load_session_detail(const std::filesystem::path& folder,
                                                              std::string_view session_id);

// Ids of the sessions whose title, transcript, upgrade document or summary file holds the
// query (trimmed, case-insensitive); newest first. An empty query finds nothing.
std::vector<std::string> search_session_ids(const std::filesystem::path& folder, std::string_view query);

// The transcript's title_source ("auto", "manual"), empty when it has none or is unreadable.
std::string read_title_source(const std::filesystem::path& folder, std::string_view session_id);

// "<id>.<ext>" of the first existing audio file, or empty.
std::string find_audio_file(const std::filesystem::path& folder, std::string_view session_id);

}  // namespace parlix::sessions

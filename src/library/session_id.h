#pragma once
// The one check every session id (and every file name the page names) passes before it is
// turned into a path in the storage folder.
#include <string_view>
#include <vector>

namespace parlix::sessions {

inline constexpr std::string_view kInvalidSessionId = "Invalid session ID";

// Not empty; no "/", "\", "..", NUL or other control characters (text::is_control: C0, DEL,
// C1 and the bidirectional overrides).
bool is_valid_session_id(std::string_view id);

// The id split at its first two "_": date, time and title (fewer parts when it has fewer "_").
std::vector<std::string_view> split_session_id(std::string_view id);

}  // namespace parlix::sessions

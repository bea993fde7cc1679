#pragma once
// The one check every session id (and every file name the page names) passes before it is
// turned into a path in the storage folder.
#include <cstddef>
#include <string_view>
#include <vector>

namespace parlix::sessions {

inline constexpr std::string_view kInvalidSessionId = "Invalid session ID";

// Longest id, so that the longest sibling name ("<id>_summary.md.tmp") stays within the
// 255 bytes a file name may have.
inline constexpr std::size_t kMaxSessionIdBytes = 240;
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A plain name in one folder: not empty, not ".", at most kMaxFileNameBytes; no "/", "\", "..",
// NUL or other control characters (text::is_control: C0, DEL, C1 and the bidirectional
// overrides), also once its percent escapes are read ("%2e%2e", "a%2Fb").
bool is_valid_file_name(std::string_view name);

// A valid file name of at most kMaxSessionIdBytes, so every file of the session can be made.
bool is_valid_session_id(std::string_view id);

// A stem the library reads as a session's companion file ("<id>_upgrade", "<id>_summary"), not
// as a session of its own.
bool is_companion_stem(std::string_view stem);

// The id split at its first two "_": date, time and title (fewer parts when it has fewer "_").
std::vector<std::string_view> split_session_id(std::string_view id);

}  // namespace parlix::sessions

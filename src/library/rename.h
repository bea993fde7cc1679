#pragma once
// Giving a session a new title: its title is part of its id, so every file of the session
// (transcript, audio of every extension, upgrade document, summary job file) moves to the new
// stem, the summary job file's session_id line follows, and the transcript's front matter
// records who chose the title. A rename never replaces or mixes with another session's files:
// every target name is checked first, each move refuses to replace, and when a move fails half
// way the moves already made are undone. Callers must not rename a session while its
// transcript is still being appended to.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "library/session_id.h"

namespace parlix::sessions {

// Characters a title cannot carry into a file name; each becomes "_".
inline constexpr std::string_view kTitleForbiddenChars = "<>:\"/\\|?*";

// Held across every sequence that must see the folder's sessions under one id each: a rename
// (which takes it itself), and a job's look-up of its session followed by a write of a file
// named after it. Recursive, so a caller may hold it around a rename.
std::recursive_mutex& session_ids_lock(const std::filesystem::path& folder);

// Renames a file, refusing to replace an existing one.
using MoveFile =
    std::function<std::expected<void, IoError>(const std::filesystem::path& from, const std::filesystem::path& to)>;

// renameat2 with RENAME_NOREPLACE; on a file system without it, link and unlink.
std::expected<void, IoError> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The title as a file name part: trimmed, forbidden characters as "_", control characters
// removed, runs of dots shortened to one. Empty when nothing is left.
std::string sanitize_title(std::string_view title);

// The new session id, or the message the page shows ("Invalid session ID", "Title cannot be
// empty", "Cannot parse session ID format", "Session not found: <id>" when the session has no
// file, a collision, or the file system's error text). A title whose id would end like a
// companion file's stem ("_summary", "_upgrade") gets a "-" after it. title_source is "manual"
// for the user's rename, "auto" for the system's.
std::expected<std::string, std::string> rename_session_files(const std::filesystem::path& folder,
                                                             std::string_view session_id, std::string_view new_title,
                                                             std::string_view title_source,
                                                             const MoveFile& move = move_no_replace);

// The summary job file's text with every unindented "session_id:" line of its front-matter
// block set to the new id; a text without a closed block comes back unchanged.
std::string rewrite_yaml_session_id(std::string_view text, std::string_view new_id);

// Rewrites the session_id of the summary job file at path (through a temporary sibling). A
// file that cannot be read as text is left as it is and the error returned.
std::expected<void, IoError> update_summary_session_id(const std::filesystem::path& path, std::string_view new_id);

}  // namespace parlix::sessions

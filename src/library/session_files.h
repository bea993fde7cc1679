#pragma once
// The storage folder and the byte layout of a session's transcript `<id>.md` and upgrade
// document `<id>_upgrade.md`. Stateless: every call opens, writes or reads and closes within
// itself. Rewrites go through a "<name>.md.tmp" sibling and a rename, so a failed rewrite
// never leaves a half-written transcript; pieces are appended in place. Callers must not
// rewrite a transcript while pieces are still being appended to it.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io_error.h"
#include "library/session_records.h"
#include "library/user_dirs.h"

namespace parlix::session_files {

// Audio file extensions of a session, in the order they are looked for.
inline constexpr std::array<std::string_view, 11> kAudioExtensions = {"mp3",  "wav",  "m4a", "mp4",  "ogg", "oga",
                                                                      "flac", "webm", "aac", "mpga", "mpeg"};

inline constexpr std::string_view kDefaultStoragePath = "~/Documents/Parlix";

// The home folder, as user_dirs finds it; named here too for the callers of this module.
using user_dirs::home_folder;

// Resolves the storage_path setting: "~/" or "~\" is the home folder; an empty setting is
// "Parlix" in the user's Documents folder (xdg-user-dirs); any other text is taken as it stands.
// No setting at all: ~/Gesprekken.
std::filesystem::path get_storage_dir(std::optional<std::string_view> storage_path);

// Creates the folder with its parents when its metadata cannot be read; an existing path is
// left alone.
std::expected<void, IoError> ensure_storage_dir(const std::filesystem::path& folder);

// The word after the time in a recording's session id.
inline constexpr std::string_view kRecordingWord = "Gesprek";

// Whether an id is taken though none of its files may exist yet (see session_id_claims.h).
using AlsoTaken = std::function<bool(std::string_view id)>;

// "%Y-%m-%d_%H-%M-%S_<word>" in local time (kRecordingWord for a recording, "Upload" for an
// imported file), moved on by a second at a time until no file of a session with that id exists
// in the folder and `also_taken` (when given) does not hold it.
std::string generate_session_id(const std::filesystem::path& folder, const Clock& clock, std::string_view word,
                                const AlsoTaken& also_taken = {});

// The transcript heading's word for a language code ("Gesprek", "Gespräch", "Conversación",
// else "Conversation").
std::string_view heading_word(std::string_view language);

// Appends "**[label]** text\n\n"; a new or empty file first gets the heading
// "# <word> <local %Y-%m-%d %H:%M>\n\n" in `language`.
std::expected<void, IoError> append_to_markdown(const std::filesystem::path& transcript, std::string_view label,
                                                std::string_view text, std::string_view language, const Clock& clock);

// Replaces the transcript's front-matter block (or puts one before it) with duration, title
// source and the checklist result. A missing transcript becomes one holding only the block; one
// that is not UTF-8 text is left unchanged and the read error returned.
std::expected<void, IoError> prepend_frontmatter(const std::filesystem::path& transcript,
                                                 std::uint32_t duration_seconds,
                                                 const std::optional<sessions::ChecklistResult>& checklist,
                                                 std::string_view title_source);

// Sets "key: value" in the transcript's block, keeping every other byte; adds a block when the
// text has none; leaves a text with an unclosed opening marker unchanged.
std::expected<void, IoError> upsert_frontmatter_field(const std::filesystem::path& transcript, std::string_view key,
                                                      std::string_view value);

struct UpgradeDocument {
  std::string model;
  std::string region;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::string> model_version;
};

// Writes `<folder>/<id>_upgrade.md` whole: its block, then the text ending in "\n".
std::expected<void, IoError> write_upgrade_markdown(const std::filesystem::path& folder, std::string_view session_id,
                                                    const UpgradeDocument& document, std::string_view transcript);

// The body of an upgrade document's text: the whole text when it does not open a block, none
// when its opening marker is never closed.
std::optional<std::string_view> upgrade_body(std::string_view text);

// The body of `<folder>/<id>_upgrade.md`; none when it is missing or unreadable.
std::optional<std::string> read_upgrade_body(const std::filesystem::path& folder, std::string_view session_id);

}  // namespace parlix::session_files

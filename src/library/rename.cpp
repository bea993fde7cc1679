/*
 * Renames a session by moving each of its files from the old id's stem to the new one, under the
 * folder's lock. The new id keeps the first two parts of the old one and takes a cleaned,
 * shortened title as the rest. All target names are checked before the first move, and a failed
 * move undoes the earlier ones. Only then are the id inside the summary file and the title's
 * source in the transcript updated.
 */
#include "library/rename.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>
#include <fcntl.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/try.h"
#include "library/frontmatter.h"
#include "library/session_files.h"
#include "library/session_id.h"

namespace parlix::sessions {
namespace fs = std::filesystem;

namespace {

bool name_taken(const fs::path& p) {
  // lstat does not follow links, so a dangling symbolic link counts as a taken name too.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Every file name a session may have, as suffixes of its id.
std::vector<std::string> session_suffixes() {
  // Both the collision check and the moves go through this list; a kind of file missing from it
  // would stay behind under the old id.
  std::vector<std::string> out{".md"};
  for (const auto ext : session_files::kAudioExtensions) out.push_back(fmt::format(".{}", ext));
  out.push_back("_upgrade.md");
  out.push_back("_summary.md");
  return out;
}

// The title cut to what an id of this prefix may hold.
std::string fit_title(std::string_view title, std::size_t prefix_bytes, std::size_t reserve = 0) {
  // Without this check the unsigned subtraction below would wrap around when the prefix already
  // fills the limit.
  if (prefix_bytes + reserve >= kMaxSessionIdBytes) return std::string(title);
  return std::string(text::trim_end(text::truncate_bytes(title, kMaxSessionIdBytes - prefix_bytes - reserve)));
}

bool has_any_file(const fs::path& folder, std::string_view session_id) {
  // Any one file is enough, so a session with only its audio left can still be renamed.
  for (const auto& suffix : session_suffixes()) {
    if (name_taken(folder / (std::string(session_id) + suffix))) return true;
  }
  return false;
}

}  // namespace

std::recursive_mutex& session_ids_lock(const fs::path& folder) { return files::path_lock(folder); }

std::expected<void, IoError> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these two errors lead to the fallback; an existing target is reported at once.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::from_errno(errno));
  // No RENAME_NOREPLACE on this file system: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::unlink(from.c_str()) != 0) {
    // Saved first, because the unlink that takes the new name back may overwrite errno.
    const int err = errno;
    ::unlink(to.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  return {};
}

std::string sanitize_title(std::string_view title) {
  std::string out;
  const std::string_view trimmed = text::trim(title);
  for (std::size_t pos = 0; pos < trimmed.size();) {
    char32_t c = 0;
    const std::size_t start = pos;
    pos += text::decode_char(trimmed, pos, c);
    if (text::is_control(c)) continue;
    // Compared with the output, not the input, so dots separated only by removed control
    // characters also collapse: "a...b" becomes "a.b".
    if (c == '.' && out.ends_with('.')) continue;
    if (c < 0x80 && kTitleForbiddenChars.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '_';
    } else {
      out.append(trimmed.substr(start, pos - start));
    }
  }
  // Trimmed again, since removing a control character at either end can expose a space.
  return std::string(text::trim(out));
}

std::expected<std::string, std::string> rename_session_files(const fs::path& folder, std::string_view session_id,
                                                             std::string_view new_title, std::string_view title_source,
                                                             const MoveFile& move) {
  if (!is_valid_session_id(session_id)) return std::unexpected(std::string(kInvalidSessionId));
  std::string title = sanitize_title(new_title);
  if (title.empty()) return std::unexpected(std::string("Title cannot be empty"));
  const auto parts = split_session_id(session_id);
  if (parts.size() < 3) return std::unexpected(std::string("Cannot parse session ID format"));

  // For the id "a_b_Old" the prefix is "a_b_", so the title "New" gives "a_b_New".
  const std::string prefix = fmt::format("{}_{}_", parts[0], parts[1]);
  title = fit_title(title, prefix.size());
  if (title.empty()) return std::unexpected(std::string("Title cannot be empty"));
  // The library reads such a stem as another session's companion, so a session's own id never
  // ends in one.
  if (is_companion_stem(prefix + title)) title = fit_title(title, prefix.size(), 1) + "-";
  const std::string new_id = prefix + title;

  // Held to the end, so the checks below still hold for other holders of this lock while the files
  // move.
  std::lock_guard ids_guard(session_ids_lock(folder));
  // A session that has no file left (renamed or deleted meanwhile) is not made anew.
  if (!has_any_file(folder, session_id)) return std::unexpected(fmt::format("Session not found: {}", session_id));
  // Handled before the collision check, which would otherwise take the session's own files for
  // another's.
  if (new_id == session_id) {
    (void)session_files::upsert_frontmatter_field(folder / (new_id + ".md"), "title_source", title_source);
    return new_id;
  }

  struct Move {
    fs::path from, to;
  };
  std::vector<Move> moves;
  for (const auto& suffix : session_suffixes()) {
    const fs::path to = folder / (new_id + suffix);
    // Checked even for a suffix this session lacks, as a stray file there would become part of the
    // renamed session.
    if (name_taken(to)) return std::unexpected(fmt::format("A session named {} already exists", new_id));
    fs::path from = folder / (std::string(session_id) + suffix);
    if (name_taken(from)) moves.push_back({std::move(from), to});
  }
  for (std::size_t i = 0; i < moves.size(); ++i) {
    // If the move at i = 2 fails, moves 1 and 0 are put back in that order; the error returned is
    // that of the failed move, not of the undoing.
    if (auto moved = move(moves[i].from, moves[i].to); !moved) {
      // Put back what was moved, so the session stays whole under its old id.
      for (std::size_t j = i; j-- > 0;) (void)move(moves[j].to, moves[j].from);
      return std::unexpected(moved.error().message());
    }
  }

  const fs::path summary = folder / (new_id + "_summary.md");
  // The files already carry the new id here, so a failed update of their contents does not fail
  // the rename.
  if (name_taken(summary)) (void)update_summary_session_id(summary, new_id);
  (void)session_files::upsert_frontmatter_field(folder / (new_id + ".md"), "title_source", title_source);
  return new_id;
}

std::string rewrite_yaml_session_id(std::string_view text, std::string_view new_id) {
  const auto block = frontmatter::find_block(text);
  if (!block) return std::string(text);
  std::string out = "---";
  bool first = true;
  for (const auto line : text::split_lines(block->inner)) {
    // The first line joins "---" without a line break, which relies on inner starting right behind
    // the opening marker.
    if (!first) out += '\n';
    first = false;
    if (line.size() >= 11 && line.starts_with("session_id:")) {
      out += fmt::format("session_id: {}", new_id);
    } else {
      out += line;
    }
  }
  out += block->after;
  return out;
}

std::expected<void, IoError> update_summary_session_id(const fs::path& path, std::string_view new_id) {
  // Held from the read to the write, so a change made under the same lock in between is not lost.
  std::lock_guard guard(files::path_lock(path));
  auto text = TRY(files::read_text(path));
  const std::string rewritten = rewrite_yaml_session_id(text, new_id);
  // Nothing is written when the text already has the new id or has no front-matter block.
  if (rewritten == text) return {};
  return files::write_atomic(path, rewritten, "md.tmp");
}

}  // namespace parlix::sessions

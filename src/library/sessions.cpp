/*
 * Turns the transcripts of a folder into list summaries, search hits and one session's full
 * record. Listing and searching each take one folder listing and walk its transcripts. The
 * functions that take a session id build file names from it instead, so they check the id's form
 * before touching the disk. Only load_session_detail reports why it failed; the others answer with
 * something empty or less complete.
 */
#include "library/sessions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/time_format.h"
#include "library/frontmatter.h"
#include "library/piece_lines.h"
#include "library/search_text.h"
#include "library/session_files.h"
#include "library/session_id.h"
#include "library/session_listing.h"

namespace parlix::sessions {
namespace fs = std::filesystem;

// Tries the extensions in the order of kAudioExtensions, so when a session has two recordings the
// earlier extension wins.
std::string find_audio_file(const fs::path& folder, std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return {};
  for (const auto ext : session_files::kAudioExtensions) {
    std::string name = fmt::format("{}.{}", session_id, ext);
    struct stat st {};
    if (::stat((folder / name).c_str(), &st) == 0) return name;
  }
  return {};
}

std::vector<SessionSummary> scan_sessions(const fs::path& folder) {
  const auto listing = list_folder(folder);
  if (!listing) return {};
  std::vector<SessionSummary> out;
  out.reserve(listing->transcripts.size());
  for (const auto& t : listing->transcripts) {
    const Companions companions = listing->of(t);
    SessionSummary s = summary_from_names(t, companions);
    // A transcript that cannot be read still gets its entry, filled from the file names alone.
    if (auto text = read_utf8(folder / t.file_name)) add_facts(s, transcript_facts(*text));
    if (companions.upgrade) {
      if (auto upgrade = read_utf8(folder / (t.raw_stem + "_upgrade.md"))) s.premium_text = upgrade_preview(*upgrade);
    }
    out.push_back(std::move(s));
  }
  sort_newest_first(out);
  return out;
}

std::vector<std::string> search_session_ids(const fs::path& folder, std::string_view query) {
  const std::string needle = lower(text::trim(query));
  // A blank query ends here, before the folder is listed.
  if (needle.empty()) return {};
  const auto listing = list_folder(folder);
  if (!listing) return {};
  // Runs parallel to the transcripts: hit[i] belongs to transcripts[i], and ids_newest_first needs
  // both in that order.
  std::vector<char> hit(listing->transcripts.size(), 0);
  std::string scratch;
  for (std::size_t i = 0; i < hit.size(); ++i) {
    hit[i] = session_matches(AT_FDCWD, folder, *listing, listing->transcripts[i], needle, scratch);
  }
  return ids_newest_first(*listing, hit);
}

std::expected<SessionDetail, std::string> load_session_detail(const fs::path& folder, std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return std::unexpected(std::string(kInvalidSessionId));
  const fs::path path = folder / fmt::format("{}.md", session_id);
  struct stat st {};
  // Asked separately from the read, so that a missing session gets its own message instead of a
  // general read error.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("Session not found: {}", session_id));
  auto text = files::read_text_within(folder, path);
  if (!text) return std::unexpected(text.error().message());

  Frontmatter fm = parse_frontmatter(*text);
  SessionDetail d;
  for (const std::string_view line : text::split_lines(fm.body)) {
    const auto chunk = piece_lines::read(line);
    // Lines that are not timed pieces, and pieces without text, are left out of both the chunks
    // and the joined text.
    if (!chunk || chunk->text.empty()) continue;
    d.chunks.push_back({std::string(chunk->label), piece_lines::label_seconds(chunk->label), std::string(chunk->text)});
  }
  for (const auto& chunk : d.chunks) {
    // The space goes in only between pieces: "a" and "b" give "a b".
    if (!d.text.empty()) d.text += ' ';
    d.text += chunk.text;
  }
  d.duration_seconds = fm.duration;
  // A front matter duration of 0 counts as unknown; the end is then worked out from where the last
  // piece starts. Without pieces it stays 0.
  if (d.duration_seconds == 0 && !d.chunks.empty()) {
    d.duration_seconds = piece_lines::piece_end(d.chunks.back().offset_seconds);
  }
  d.id = std::string(session_id);
  // Title and start come from the id, not from the front matter.
  d.title = parse_title_from_stem(session_id);
  d.started_at = parse_filename_datetime(session_id);
  d.audio_file = find_audio_file(folder, session_id);
  d.markdown_file = fmt::format("{}.md", session_id);
  d.checklist = std::move(fm.checklist);
  d.premium_text = session_files::read_upgrade_body(folder, session_id).value_or(std::string());
  return d;
}

// An invalid id, an unreadable transcript and an absent title_source all give the same empty text.
std::string read_title_source(const fs::path& folder, std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return {};
  auto text = files::read_text_within(folder, folder / fmt::format("{}.md", session_id));
  if (!text) return {};
  return parse_frontmatter(*text).title_source;
}

}  // namespace parlix::sessions

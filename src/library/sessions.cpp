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

namespace {

constexpr std::size_t kPreviewBytes = 600;

std::string_view strip_quotes(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  return text::trim(line.substr(key.size()));
}

}  // namespace

Frontmatter parse_frontmatter(std::string_view text) {
  Frontmatter fm;
  const auto block = frontmatter::find_block(text);
  if (!block) {
    fm.body = std::string(text);
    return fm;
  }
  const auto lines = text::split_lines(block->inner);
  for (const auto raw : lines) {
    const std::string_view line = text::trim(raw);
    if (const auto v = value_of(line, "duration:")) {
      fm.duration = static_cast<std::uint32_t>(text::parse_unsigned(*v, UINT32_MAX).value_or(0));
    } else if (const auto v = value_of(line, "source:")) {
      fm.source = std::string(strip_quotes(*v));
    } else if (const auto v = value_of(line, "title_source:")) {
      fm.title_source = std::string(strip_quotes(*v));
    }
  }
  ChecklistResult checklist;
  bool in_items = false;
  for (const auto raw : lines) {
    const std::string_view line = text::trim(raw);
    if (const auto v = value_of(line, "checklist_name:")) {
      checklist.name = std::string(strip_quotes(*v));
    } else if (line == "checklist_items:") {
      in_items = true;
    } else if (in_items) {
      if (line.empty()) continue;
      if (line.starts_with("- [x] ")) {
        checklist.items.push_back({std::string(line.substr(6)), true});
      } else if (line.starts_with("- [ ] ")) {
        checklist.items.push_back({std::string(line.substr(6)), false});
      } else if (!line.starts_with("- ") && !line.starts_with('#')) {
        in_items = false;
      }
    }
  }
  if (!checklist.name.empty() && !checklist.items.empty()) fm.checklist = std::move(checklist);
  fm.body = std::string(block->body);
  return fm;
}

std::string first_chunks_text(std::string_view body) {
  std::string out;
  std::size_t start = 0;
  while (start < body.size() && out.size() < kPreviewBytes) {
    std::size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    if (const auto chunk = piece_lines::read(body.substr(start, nl - start)); chunk && !chunk->text.empty()) {
      if (!out.empty()) out += ' ';
      out += chunk->text;
    }
    start = nl + 1;
  }
  return out;
}

std::string parse_title_from_stem(std::string_view stem) {
  const auto parts = split_session_id(stem);
  return std::string(parts.size() == 3 ? parts[2] : stem);
}

std::string parse_filename_datetime(std::string_view stem) {
  const auto parts = split_session_id(stem);
  if (parts.size() < 2) return timefmt::local(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S");
  std::vector<std::string_view> pieces;
  std::string_view rest = parts[1];
  for (;;) {
    const std::size_t dash = rest.find('-');
    pieces.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  std::string time;
  if (pieces.size() == 3) {
    time = fmt::format("{}:{}:{}", pieces[0], pieces[1], pieces[2]);
  } else if (pieces.size() == 2) {
    time = fmt::format("{}:{}:00", pieces[0], pieces[1]);
  } else {
    time = std::string(parts[1]);
    std::replace(time.begin(), time.end(), '-', ':');
  }
  return fmt::format("{}T{}", parts[0], time);
}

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
  if (needle.empty()) return {};
  const auto listing = list_folder(folder);
  if (!listing) return {};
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
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("Session not found: {}", session_id));
  auto text = files::read_text_within(folder, path);
  if (!text) return std::unexpected(text.error().message());

  Frontmatter fm = parse_frontmatter(*text);
  SessionDetail d;
  for (const std::string_view line : text::split_lines(fm.body)) {
    const auto chunk = piece_lines::read(line);
    if (!chunk || chunk->text.empty()) continue;
    d.chunks.push_back({std::string(chunk->label), piece_lines::label_seconds(chunk->label), std::string(chunk->text)});
  }
  for (const auto& chunk : d.chunks) {
    if (!d.text.empty()) d.text += ' ';
    d.text += chunk.text;
  }
  d.duration_seconds = fm.duration;
  if (d.duration_seconds == 0 && !d.chunks.empty()) {
    d.duration_seconds = piece_lines::piece_end(d.chunks.back().offset_seconds);
  }
  d.id = std::string(session_id);
  d.title = parse_title_from_stem(session_id);
  d.started_at = parse_filename_datetime(session_id);
  d.audio_file = find_audio_file(folder, session_id);
  d.markdown_file = fmt::format("{}.md", session_id);
  d.checklist = std::move(fm.checklist);
  d.premium_text = session_files::read_upgrade_body(folder, session_id).value_or(std::string());
  return d;
}

std::string read_title_source(const fs::path& folder, std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return {};
  auto text = files::read_text_within(folder, folder / fmt::format("{}.md", session_id));
  if (!text) return {};
  return parse_frontmatter(*text).title_source;
}

}  // namespace parlix::sessions

/*
 * Turns a folder of transcript files into list entries and search hits. One pass of list_folder
 * gathers the transcripts, and beside them, under the raw stem, what other files each stem has. An
 * entry is then built in two steps: summary_from_names needs only that listing, and add_facts puts
 * in what transcript_facts drew from the file's bytes. A search runs session_matches per
 * transcript and hands the marks to ids_newest_first. Nothing is kept between calls, and the
 * orderings compare started_at as plain text.
 */
#include "library/session_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/time_format.h"
#include "library/frontmatter.h"
#include "library/piece_lines.h"
#include "library/search_text.h"
#include "library/session_files.h"
#include "library/session_id.h"

namespace parlix::sessions {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPremiumPreviewChars = 600;
constexpr std::size_t kPreviewBytes = 600;

// Takes off every quote at either end, not one matched pair: `""a"` gives `a`, and a value of
// quotes alone becomes empty.
std::string_view strip_quotes(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

// The key must stand at the start of the line and brings its own colon, so "source:" does not
// match a "title_source:" line. A key without a value gives an empty view, not nullopt. The view
// points into `line`.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  return text::trim(line.substr(key.size()));
}

}  // namespace

Frontmatter parse_frontmatter(std::string_view text) {
  Frontmatter fm;
  const auto block = frontmatter::find_block(text);
  if (!block) {
    // All other fields keep their defaults, so the result alone does not tell a missing block from
    // an empty one.
    fm.body = std::string(text);
    return fm;
  }
  const auto lines = text::split_lines(block->inner);
  for (const auto raw : lines) {
    const std::string_view line = text::trim(raw);
    if (const auto v = value_of(line, "duration:")) {
      // A value that parse_unsigned gives nothing for becomes 0, the same as no duration line at
      // all. When a key comes twice, the later line wins.
      fm.duration = static_cast<std::uint32_t>(text::parse_unsigned(*v, UINT32_MAX).value_or(0));
    } else if (const auto v = value_of(line, "source:")) {
      fm.source = std::string(strip_quotes(*v));
    } else if (const auto v = value_of(line, "title_source:")) {
      fm.title_source = std::string(strip_quotes(*v));
    }
  }
  ChecklistResult checklist;
  // The checklist spans several lines, so this pass carries a state: true from the
  // "checklist_items:" line until a line that cannot belong to the list.
  bool in_items = false;
  for (const auto raw : lines) {
    const std::string_view line = text::trim(raw);
    if (const auto v = value_of(line, "checklist_name:")) {
      checklist.name = std::string(strip_quotes(*v));
    } else if (line == "checklist_items:") {
      in_items = true;
    } else if (in_items) {
      // A blank line does not end the list, so items may be spaced apart.
      if (line.empty()) continue;
      if (line.starts_with("- [x] ")) {
        // Six is the length of "- [x] ". The line is already trimmed, so an item without text is
        // just "- [x]", fails this test and is passed over without ending the list.
        checklist.items.push_back({std::string(line.substr(6)), true});
      } else if (line.starts_with("- [ ] ")) {
        checklist.items.push_back({std::string(line.substr(6)), false});
      } else if (!line.starts_with("- ") && !line.starts_with('#')) {
        // Another key ends the list, which keeps checkbox lines further down from being taken as
        // its items. Other dash lines and "#" lines are skipped and leave it open.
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
  // The limit is tested only before a line is read: with 590 bytes gathered, a piece of 100 is
  // still added whole, for 691 with the blank.
  while (start < body.size() && out.size() < kPreviewBytes) {
    std::size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    if (const auto chunk = piece_lines::read(body.substr(start, nl - start)); chunk && !chunk->text.empty()) {
      if (!out.empty()) out += ' ';
      out += chunk->text;
    }
    // For a last line without a newline `nl` is the body's size, so `start` passes the end and the
    // loop stops.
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
    // With no dash left, `dash` is npos and substr takes all the rest, so there is at least one
    // piece.
    pieces.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  std::string time;
  // "14-05-09" gives "14:05:09" and "14-05" gives "14:05:00". Any other count just has its dashes
  // replaced, so "14" stays "14". The pieces are not checked to be digits.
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

// The entry's type usually settles it without a system call. Links, and file systems that report
// no type, need the stat, which follows the link; a dangling link fails it and counts as not
// regular.
bool is_regular_entry(const fs::path& folder, const struct dirent& entry) {
  if (entry.d_type == DT_REG) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::stat((folder / entry.d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<Companion> companion_of(std::string_view name) {
  // Both suffixes are 11 bytes long. The returned stem is a view into `name`, which must outlive
  // it.
  if (name.ends_with("_upgrade.md")) return Companion{name.substr(0, name.size() - 11), -1, true, false};
  if (name.ends_with("_summary.md")) return Companion{name.substr(0, name.size() - 11), -1, false, true};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  for (std::size_t i = 0; i < session_files::kAudioExtensions.size(); ++i) {
    if (ext == session_files::kAudioExtensions[i]) return Companion{name.substr(0, dot), static_cast<int>(i)};
  }
  return std::nullopt;
}

std::optional<std::string_view> transcript_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A dot at place 0 would leave an empty stem, so a file called just ".md" is no transcript.
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "md") return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  // The prefixes and suffixes are ASCII: the raw stem has them exactly when the decoded one does.
  if (stem.starts_with("~$") || stem.starts_with('.') || is_companion_stem(stem)) return std::nullopt;
  return stem;
}

namespace {

void note_companion(Listing& listing, std::string_view name) {
  const auto companion = companion_of(name);
  if (!companion) return;
  Companions& c = listing.companions[std::string(companion->stem)];
  c.upgrade = c.upgrade || companion->upgrade;
  c.summary = c.summary || companion->summary;
  // readdir gives names in no set order, so the lowest index wins whichever comes first: 2 and
  // then 0 gives 0, and a later 1 changes nothing.
  if (companion->audio >= 0 && (c.audio < 0 || companion->audio < c.audio)) c.audio = companion->audio;
}

}  // namespace

std::optional<Listing> list_folder(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  Listing listing;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Companions are keyed by raw stem, so one may turn up before its transcript or without any.
    note_companion(listing, name);
    const auto raw_stem = transcript_stem(name);
    // The name is tested first, as is_regular_entry may cost a stat.
    if (!raw_stem || !is_regular_entry(folder, *entry)) continue;
    std::string stem = is_utf8(*raw_stem) ? std::string(*raw_stem) : text::from_utf8_lossy(*raw_stem);
    // The raw names are kept for opening files, since the decoded stem may no longer match the
    // bytes on disk. All are copies: the entry's buffer may be overwritten by the next readdir.
    listing.transcripts.push_back({std::string(name), std::string(*raw_stem), std::move(stem)});
  }
  return listing;
}

namespace {

// Opens `name` for reading; a link only when it leads to a file inside the folder.
int open_within(int dir, const fs::path& folder, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file's type can be
  // checked only once it is open.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // With O_NOFOLLOW a link fails with ELOOP, so a plain file costs one open and only links go on
  // to the check below.
  const int fd = ::openat(dir, name.c_str(), kFlags | O_NOFOLLOW);
  if (fd >= 0 || errno != ELOOP) return fd;
  OwnedFd linked(::openat(dir, name.c_str(), kFlags));
  if (linked.fd < 0) return -1;
  // Where the open file really is, asked of the descriptor, so no link can change in between.
  std::error_code ec;
  const fs::path opened = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(linked.fd), ec);
  // canonical clears `ec` when it succeeds, so a failed read_symlink shows only as an empty
  // `opened`; hence both are tested.
  const fs::path inside = fs::canonical(folder, ec);
  if (ec || opened.empty() || !files::lies_within(opened, inside)) return -1;
  // Hands the descriptor to the caller and leaves -1 behind, so that `linked` does not close it.
  return std::exchange(linked.fd, -1);
}

}  // namespace

std::optional<FolderFile> read_folder_file(int dir, const fs::path& folder, const std::string& name) {
  const OwnedFd f(open_within(dir, folder, name));
  if (f.fd < 0) return std::nullopt;
  FolderFile out;
  if (::fstat(f.fd, &out.st) != 0 || !S_ISREG(out.st.st_mode)) return std::nullopt;
  // The spare byte lets the end be seen without growing: a file of 100 bytes fills 100 of 101, and
  // the next read returns 0.
  out.bytes.resize(static_cast<std::size_t>(out.st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    // The buffer is full when the file grew after the fstat. A read with no room would return 0
    // and pass for the end of the file.
    if (used == out.bytes.size()) out.bytes.resize(out.bytes.size() * 2);
    const ssize_t n = ::read(f.fd, out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.bytes.resize(used);
  return out;
}

std::optional<std::string> read_utf8(const fs::path& path) {
  auto file = read_folder_file(AT_FDCWD, path.parent_path(), path.string());
  if (!file || !is_utf8(file->bytes)) return std::nullopt;
  return std::move(file->bytes);
}

TranscriptFacts transcript_facts(std::string_view text) {
  TranscriptFacts facts;
  // Asked here as well as in parse_frontmatter because the source of the duration depends on it:
  // with a block its value stands, even 0, and only a text without one gets an estimate.
  if (frontmatter::find_block(text)) {
    Frontmatter fm = parse_frontmatter(text);
    facts.duration_seconds = fm.duration;
    facts.has_checklist = fm.checklist.has_value();
    facts.source = std::move(fm.source);
    facts.text = first_chunks_text(fm.body);
  } else {
    facts.text = first_chunks_text(text);
    facts.duration_seconds = piece_lines::estimated_duration(text);
  }
  return facts;
}

std::string upgrade_preview(std::string_view upgrade_text) {
  const auto body = session_files::upgrade_body(upgrade_text);
  return body ? text::first_chars(*body, kPremiumPreviewChars) : std::string();
}

// Opens no file. Neither this nor add_facts sets premium_text.
SessionSummary summary_from_names(const Listing::Transcript& t, const Companions& companions) {
  SessionSummary s;
  s.id = t.stem;
  s.title = parse_title_from_stem(t.stem);
  s.started_at = parse_filename_datetime(t.stem);
  s.markdown_file = text::from_utf8_lossy(t.file_name);
  if (companions.audio >= 0) {
    s.audio_file = text::from_utf8_lossy(
        fmt::format("{}.{}", t.raw_stem, session_files::kAudioExtensions[static_cast<std::size_t>(companions.audio)]));
  }
  return s;
}

void add_facts(SessionSummary& s, const TranscriptFacts& facts) {
  s.duration_seconds = facts.duration_seconds;
  s.has_checklist = facts.has_checklist;
  s.source = facts.source;
  s.text = facts.text;
}

void sort_newest_first(std::vector<SessionSummary>& list) {
  // Text order is time order as long as the parts are zero-padded: "T14:05:00" sorts above
  // "T09:30:00".
  std::stable_sort(list.begin(), list.end(),
                   [](const SessionSummary& a, const SessionSummary& b) { return a.started_at > b.started_at; });
}

namespace {

bool file_contains(int dir, const fs::path& folder, const std::string& name, std::string_view needle,
                   std::string& scratch) {
  // With AT_FDCWD a bare name would be looked up in the working directory, so the whole path is
  // passed.
  const auto file = dir == AT_FDCWD ? read_folder_file(AT_FDCWD, folder, (folder / name).string())
                                    : read_folder_file(dir, folder, name);
  if (!file) return false;
  // Text that is not UTF-8 is unreadable as text and counts as no hit.
  return lowered_contains(file->bytes, needle, scratch);
}

}  // namespace

bool session_matches(int dir, const fs::path& folder, const Listing& listing, const Listing::Transcript& t,
                     std::string_view needle, std::string& scratch) {
  return session_matches(dir, folder, t, listing.of(t), needle, scratch);
}

bool session_matches(int dir, const fs::path& folder, const Listing::Transcript& t, const Companions& companions,
                     std::string_view needle, std::string& scratch) {
  // Cheapest test first: a hit in the title opens no file, and companions are opened only if the
  // listing noted them. An empty needle matches the title at once.
  return lower(parse_title_from_stem(t.stem)).find(needle) != std::string::npos ||
         file_contains(dir, folder, t.file_name, needle, scratch) ||
         (companions.upgrade && file_contains(dir, folder, t.raw_stem + "_upgrade.md", needle, scratch)) ||
         (companions.summary && file_contains(dir, folder, t.raw_stem + "_summary.md", needle, scratch));
}

std::optional<std::string> dated_started_at(const Listing::Transcript& t) {
  if (split_session_id(t.stem).size() < 2) return std::nullopt;
  return parse_filename_datetime(t.stem);
}

std::vector<std::uint32_t> newest_first_order(const std::vector<std::string>& started_at) {
  const std::size_t n = started_at.size();
  // The keys side by side in one buffer: the sort then compares bytes that lie close together
  // instead of chasing one allocation per entry.
  std::string keys;
  std::vector<std::size_t> ends(n);
  for (std::size_t i = 0; i < n; ++i) {
    keys += started_at[i];
    ends[i] = keys.size();
  }
  const auto key = [&](std::uint32_t i) {
    // `ends` holds running totals: keys of 19 bytes each give 19, 38, 57, so entry 1 spans 19 to
    // 38.
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(keys).substr(begin, ends[i] - begin);
  };
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = key(a).compare(key(b));
    // std::sort is not stable; comparing the places on a tie gives the order stable_sort would.
    return c != 0 ? c > 0 : a < b;
  });
  return order;
}

std::vector<std::string> ids_newest_first(const Listing& listing, const std::vector<char>& hit) {
  struct Hit {
    std::string started_at;
    std::string id;
  };
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < listing.transcripts.size(); ++i) {
    // `hit` is indexed without a range check, so it must cover every transcript. A stem without a
    // date gets the time of this call.
    if (hit[i]) hits.push_back({parse_filename_datetime(listing.transcripts[i].stem), listing.transcripts[i].stem});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.started_at > b.started_at; });
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (auto& h : hits) ids.push_back(std::move(h.id));
  return ids;
}

}  // namespace parlix::sessions

#include "library/session_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "library/kept_file.h"
#include "library/search_text.h"
#include "library/session_index.h"
#include "library/session_listing.h"

namespace parlix::sessions {
namespace fs = std::filesystem;

namespace {

// Listed files per slice of work: enough to outweigh handing the slice over.
constexpr std::size_t kScanGrain = 64;
constexpr std::size_t kCheckGrain = 256;
constexpr std::size_t kSearchGrain = 16;
constexpr std::size_t kListedGrain = 1024;

constexpr std::int64_t kNotListed = -1;

}  // namespace

// One listing of the folder with what each call over it needs, worked out once per listing.
struct SessionLibrary::Listed {
  Listing listing;
  // Per listed transcript, in the listing's order.
  std::vector<Companions> companions;
  std::vector<std::string> upgrade_names;  // empty where there is none
  // The listing's places newest first; none when a stem has no date, as such an entry lists
  // under the time of the call and is sorted then.
  std::optional<std::vector<std::uint32_t>> newest_first;

  Listed(Listing l, TaskPool& pool, std::size_t helpers) : listing(std::move(l)) {
    const std::size_t n = listing.transcripts.size();
    companions.resize(n);
    upgrade_names.resize(n);
    std::vector<std::string> started_at(n);
    std::atomic<bool> dated{true};
    parallel_for(pool, n, kListedGrain, helpers, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const auto& t = listing.transcripts[i];
        companions[i] = listing.of(t);
        if (companions[i].upgrade) upgrade_names[i] = t.raw_stem + "_upgrade.md";
        if (auto at = dated_started_at(t)) {
          started_at[i] = std::move(*at);
        } else {
          dated = false;
        }
      }
    });
    if (dated) newest_first = newest_first_order(started_at);
  }

  std::size_t size() const { return listing.transcripts.size(); }
  // The transcript at `rank` in the answer's order.
  std::size_t at_rank(std::size_t rank) const { return newest_first ? (*newest_first)[rank] : rank; }
};

struct SessionLibrary::Kept {
  std::string folder;
  std::size_t kept_count = 0;  // slots that hold a share
  // The folder's own entries change its stamp, so a settled, unchanged folder lists as before.
  FileStamp folder_stamp;
  bool folder_settled = false;
  std::shared_ptr<const Listed> listed;
  KeptSlots<TranscriptFacts> transcripts;
  KeptSlots<std::string> upgrades;
  // The whole answer, when every part of it was kept and no entry's time depends on the clock.
  std::shared_ptr<const std::vector<SessionSummary>> answer;
};

SessionLibrary::SessionLibrary(Clock& clock, std::size_t helpers, fs::path index_dir)
    : clock_(clock),
      helpers_(helpers),
      index_dir_(std::move(index_dir)),
      saves_(std::make_shared<Saves>()),
      pool_(helpers == 0 ? 1 : helpers, std::chrono::seconds(10)),
      window_(clock_, pool_, helpers_, index_dir_) {}

SessionLibrary::~SessionLibrary() = default;

std::shared_ptr<const SessionLibrary::Kept> SessionLibrary::kept_for(const fs::path& folder) const {
  std::lock_guard lock(mutex_);
  if (kept_ && kept_->folder == folder.native()) return kept_;
  return nullptr;
}

SessionLibrary::FolderListing SessionLibrary::listing_of(const fs::path& folder, int dir,
                                                         Clock::wall_point settled_before) {
  FolderListing out;
  out.kept = kept_for(folder);
  if (!out.kept) out.kept = kept_from_index(folder);
  struct stat st {};
  if (::fstat(dir, &st) != 0) return out;
  const FileStamp stamp = FileStamp::of(st);
  out.stamp = std::make_shared<FileStamp>(stamp);
  out.settled = changed_at(stamp) < settled_before;
  if (out.kept && out.kept->folder_settled && out.kept->folder_stamp == stamp) {
    out.listed = out.kept->listed;
    out.same_listing = true;
    return out;
  }
  if (auto listed = list_folder(folder))
    out.listed = std::make_shared<const Listed>(std::move(*listed), pool_, helpers_);
  return out;
}

bool SessionLibrary::unchanged(int dir, const Kept& kept) {
  const Listed& listed = *kept.listed;
  std::atomic<bool> changed{false};
  const auto same = [&](const auto& slot, const std::string& name) {
    struct stat st {};
    return slot && ::fstatat(dir, name.c_str(), &st, 0) == 0 && slot->stamp == FileStamp::of(st);
  };
  parallel_for(pool_, listed.size(), kCheckGrain, helpers_, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !changed; ++i) {
      if (!same(kept.transcripts[i], listed.listing.transcripts[i].file_name) ||
          (listed.companions[i].upgrade && !same(kept.upgrades[i], listed.upgrade_names[i]))) {
        changed = true;
      }
    }
  });
  return !changed;
}

// Where each listed transcript stood in the kept listing: the same place while the folder is
// unchanged, else found by its name; kNotListed where it was not listed then.
std::vector<std::int64_t> SessionLibrary::places_before(const FolderListing& found) {
  const std::size_t n = found.listed->size();
  std::vector<std::int64_t> places(n, kNotListed);
  if (!found.kept) return places;
  if (found.same_listing) {
    for (std::size_t i = 0; i < n; ++i) places[i] = static_cast<std::int64_t>(i);
    return places;
  }
  const auto& before = found.kept->listed->listing.transcripts;
  std::unordered_map<std::string_view, std::uint32_t> kept_place;
  kept_place.reserve(before.size());
  for (std::size_t j = 0; j < before.size(); ++j)
    kept_place.emplace(before[j].file_name, static_cast<std::uint32_t>(j));
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = kept_place.find(found.listed->listing.transcripts[i].file_name);
    if (it != kept_place.end()) places[i] = it->second;
  }
  return places;
}

// What one scan read: the entries in the answer's order and each file's share to keep.
struct SessionLibrary::Scanned {
  std::vector<SessionSummary> out;
  KeptSlots<TranscriptFacts> transcripts;
  KeptSlots<std::string> upgrades;
  std::atomic<bool> all_settled{true};
  std::atomic<std::size_t> newly_kept{0};  // shares kept from a read of this call
};

void SessionLibrary::read_entries(const fs::path& folder, int dir, const FolderListing& found,
                                  Clock::wall_point settled_before, Scanned& scanned) {
  const Listed& listed = *found.listed;
  const auto* kept = found.kept.get();
  const std::vector<std::int64_t> places = places_before(found);
  const std::size_t n = listed.size();
  scanned.out.resize(n);
  scanned.transcripts.resize(n);
  scanned.upgrades.resize(n);
  const auto share = [&](const std::string& name, auto* before, auto make, auto& keep) {
    auto value = kept_or_read(dir, folder, name, before, settled_before, make, keep);
    if (!keep) {
      scanned.all_settled = false;
    } else if (!before || !*before || keep->value != (*before)->value) {
      ++scanned.newly_kept;
    }
    return value;
  };
  parallel_for(pool_, n, kScanGrain, helpers_, [&](std::size_t begin, std::size_t end) {
    for (std::size_t rank = begin; rank < end; ++rank) {
      const std::size_t i = listed.at_rank(rank);
      const auto& t = listed.listing.transcripts[i];
      SessionSummary s = summary_from_names(t, listed.companions[i]);
      const std::int64_t j = places[i];
      const auto at = static_cast<std::size_t>(j);
      if (auto facts = share(t.file_name, j == kNotListed ? nullptr : &kept->transcripts[at], facts_of,
                             scanned.transcripts[i])) {
        add_facts(s, *facts);
      }
      if (listed.companions[i].upgrade) {
        if (auto preview = share(listed.upgrade_names[i], j == kNotListed ? nullptr : &kept->upgrades[at], preview_of,
                                 scanned.upgrades[i])) {
          s.premium_text = *preview;
        }
      }
      scanned.out[rank] = std::move(s);
    }
  });
  if (!listed.newest_first) sort_newest_first(scanned.out);
}

SessionLibrary::Answer SessionLibrary::keep(const fs::path& folder, FolderListing found, Scanned& scanned) {
  // Only what this listing saw is kept: deleted and renamed files drop out.
  auto next = std::make_shared<Kept>();
  next->folder = folder.native();
  if (found.stamp) next->folder_stamp = *found.stamp;
  next->folder_settled = found.settled;
  next->listed = found.listed;
  next->transcripts = std::move(scanned.transcripts);
  next->upgrades = std::move(scanned.upgrades);
  for (const auto& slot : next->transcripts) next->kept_count += slot ? 1 : 0;
  for (const auto& slot : next->upgrades) next->kept_count += slot ? 1 : 0;
  auto answer = std::make_shared<const std::vector<SessionSummary>>(std::move(scanned.out));
  if (found.settled && scanned.all_settled && found.listed->newest_first) next->answer = answer;
  const std::size_t kept_before = found.kept ? found.kept->kept_count : 0;
  if (scanned.newly_kept > 0 || next->kept_count != kept_before) save_later(next);
  {
    std::lock_guard lock(mutex_);
    kept_ = std::move(next);
  }
  // What this call replaced (a whole answer and listing of the folder, at times many thousand
  // entries) is let go on a pool thread, so the caller does not wait for it to be freed.
  if (found.kept) pool_.spawn([replaced = std::move(found.kept)]() mutable { replaced.reset(); });
  return answer;
}

SessionLibrary::Answer SessionLibrary::scan(const fs::path& folder) {
  static const Answer kNone = std::make_shared<const std::vector<SessionSummary>>();
  const OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return kNone;
  const Clock::wall_point settled_before = clock_.wall_now() - kSettleTime;
  FolderListing found = listing_of(folder, dir.fd, settled_before);
  if (!found.listed) return kNone;
  // The kept answer holds only settled files, each kept with its stamp: while no stamp
  // differs, nothing in it can have changed.
  if (found.same_listing && found.kept->answer && unchanged(dir.fd, *found.kept)) return found.kept->answer;
  Scanned scanned;
  read_entries(folder, dir.fd, found, settled_before, scanned);
  return keep(folder, std::move(found), scanned);
}

// ---- the index on disk ----

// What a start begins with: the index's entries as a kept listing of their own, so the first
// scan finds each file's share by its name as any later one does. The folder is listed afresh,
// as nothing says it is as it was.
std::shared_ptr<const SessionLibrary::Kept> SessionLibrary::kept_from_index(const fs::path& folder) {
  if (index_dir_.empty()) return nullptr;
  auto index = load_index(index_dir_, folder);
  if (!index) return nullptr;
  auto kept = std::make_shared<Kept>();
  kept->folder = folder.native();
  Listing listing;
  for (auto& e : index->entries) {
    if (!e.file_name.ends_with(".md")) continue;
    std::string raw_stem = e.file_name.substr(0, e.file_name.size() - 3);
    std::string stem = is_utf8(raw_stem) ? raw_stem : text::from_utf8_lossy(raw_stem);
    listing.transcripts.push_back({e.file_name, std::move(raw_stem), std::move(stem)});
    kept->transcripts.push_back(
        KeptFile<TranscriptFacts>{e.stamp, std::make_shared<const TranscriptFacts>(std::move(e.facts))});
    if (e.upgrade) {
      kept->upgrades.push_back(
          KeptFile<std::string>{e.upgrade->stamp, std::make_shared<const std::string>(std::move(e.upgrade->preview))});
    } else {
      kept->upgrades.emplace_back();
    }
  }
  for (const auto& slot : kept->transcripts) kept->kept_count += slot ? 1 : 0;
  for (const auto& slot : kept->upgrades) kept->kept_count += slot ? 1 : 0;
  kept->listed = std::make_shared<const Listed>(std::move(listing), pool_, helpers_);
  return kept;
}

SessionIndex SessionLibrary::index_of(const Kept& kept) {
  SessionIndex index;
  index.folder = kept.folder;
  const auto& names = kept.listed->listing.transcripts;
  for (std::size_t i = 0; i < kept.transcripts.size(); ++i) {
    const auto& transcript = kept.transcripts[i];
    if (!transcript) continue;
    SessionIndex::Entry e{names[i].file_name, transcript->stamp, *transcript->value, std::nullopt};
    if (const auto& upgrade = kept.upgrades[i]) e.upgrade = SessionIndex::Upgrade{upgrade->stamp, *upgrade->value};
    index.entries.push_back(std::move(e));
  }
  return index;
}

// Written on a pool thread, the newest state only: a write still waiting when a newer one is
// asked for is left out.
void SessionLibrary::save_later(std::shared_ptr<const Kept> kept) {
  if (index_dir_.empty()) return;
  const std::uint64_t asked = ++saves_->asked;
  pool_.spawn([saves = saves_, dir = index_dir_, kept = std::move(kept), asked] {
    std::lock_guard lock(saves->mutex);
    if (asked != saves->asked) return;
    if (auto saved = save_index(dir, index_of(*kept)); !saved)
      log::line("SESSIONS", "the session index was not written: {}", saved.error().message());
  });
}

namespace {

// Appends the compact text of to_json(s), written directly: ten thousand records are some
// megabytes.
void append_record(std::string& out, const SessionSummary& s) {
  const auto text = [&](std::string_view key, std::string_view value) {
    out += key;
    json::append_quoted(out, value);
  };
  text("{\"id\":", s.id);
  text(",\"started_at\":", s.started_at);
  out += ",\"duration_seconds\":";
  out += std::to_string(s.duration_seconds);
  text(",\"title\":", s.title);
  text(",\"audio_file\":", s.audio_file);
  text(",\"markdown_file\":", s.markdown_file);
  out += s.has_checklist ? ",\"has_checklist\":true" : ",\"has_checklist\":false";
  text(",\"text\":", s.text);
  text(",\"premium_text\":", s.premium_text);
  text(",\"source\":", s.source);
  out += '}';
}

// About what append_record writes: the keys, the values and a margin for escapes.
std::size_t record_bytes(const SessionSummary& s) {
  const std::size_t values = s.id.size() + s.started_at.size() + s.title.size() + s.audio_file.size() +
                             s.markdown_file.size() + s.text.size() + s.premium_text.size() + s.source.size();
  return 192 + values + values / 8;
}

bool same_record(const SessionSummary& a, const SessionSummary& b) {
  return a.id == b.id && a.started_at == b.started_at && a.duration_seconds == b.duration_seconds &&
         a.title == b.title && a.audio_file == b.audio_file && a.markdown_file == b.markdown_file &&
         a.has_checklist == b.has_checklist && a.text == b.text && a.premium_text == b.premium_text &&
         a.source == b.source;
}

// Per record of `list`, its place in `before` while it is the same record there, else kNotListed.
std::vector<std::int64_t> same_places(const std::vector<SessionSummary>& before,
                                      const std::vector<SessionSummary>& list) {
  std::vector<std::int64_t> same(list.size(), kNotListed);
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) place.emplace(before[i].id, i);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto it = place.find(list[i].id);
    if (it != place.end() && same_record(before[it->second], list[i])) same[i] = static_cast<std::int64_t>(it->second);
  }
  return same;
}

}  // namespace

// Written into one buffer, in one pass: a fresh process pays for every new page of memory, and
// a text per record and its copy into the list would be two such passes over megabytes.
std::shared_ptr<const SessionLibrary::Texts> SessionLibrary::scan_texts(const fs::path& folder) {
  const std::lock_guard one_call(texts_call_);
  Answer records = scan(folder);
  std::shared_ptr<const Texts> before;
  {
    std::lock_guard lock(mutex_);
    before = texts_;
  }
  if (before && before->records == records) return before;
  const auto& list = *records;
  const std::vector<std::int64_t> same =
      before ? same_places(*before->records, list) : std::vector<std::int64_t>(list.size(), kNotListed);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    bytes +=
        2 + (same[i] == kNotListed ? record_bytes(list[i]) : before->spans[static_cast<std::size_t>(same[i])].second);
  auto next = std::make_shared<Texts>();
  next->spans.resize(list.size());
  json::LinesArray joined;
  joined.reserve(bytes);
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string& out = joined.next();
    const std::size_t start = out.size();
    if (same[i] == kNotListed) {
      append_record(out, list[i]);
      ++next->written;
    } else {
      out += before->json(static_cast<std::size_t>(same[i]));
    }
    next->spans[i] = {start, out.size() - start};
  }
  next->joined = std::move(joined).take();
  // A list of one is written compact, without the line break before its element.
  if (list.size() == 1) next->spans[0].first = 1;
  next->records = std::move(records);
  next->folder = folder.native();
  {
    std::lock_guard lock(mutex_);
    texts_ = next;
  }
  if (before) pool_.spawn([replaced = std::move(before)]() mutable { replaced.reset(); });
  return next;
}

std::shared_ptr<const SessionLibrary::Texts> SessionLibrary::last_texts(const fs::path& folder) const {
  std::lock_guard lock(mutex_);
  if (texts_ && texts_->folder == folder.native()) return texts_;
  return nullptr;
}

std::vector<std::string> SessionLibrary::search(const fs::path& folder, std::string_view query) {
  const std::string needle = lower(text::trim(query));
  if (needle.empty()) return {};
  const OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return {};
  const auto listed = listing_of(folder, dir.fd, clock_.wall_now() - kSettleTime).listed;
  if (!listed) return {};
  const Listing& listing = listed->listing;
  std::vector<char> hit(listed->size(), 0);
  parallel_for(pool_, hit.size(), kSearchGrain, helpers_, [&](std::size_t begin, std::size_t end) {
    std::string scratch;
    for (std::size_t i = begin; i < end; ++i) {
      hit[i] = session_matches(dir.fd, folder, listing, listing.transcripts[i], needle, scratch);
    }
  });
  if (!listed->newest_first) return ids_newest_first(listing, hit);
  std::vector<std::string> ids;
  for (const std::uint32_t i : *listed->newest_first) {
    if (hit[i]) ids.push_back(listing.transcripts[i].stem);
  }
  return ids;
}

// ---- the list through a window ----

ListShape SessionLibrary::shape(const fs::path& folder, const ListFilter& filter) {
  return window_.shape(folder, filter);
}

ListRows SessionLibrary::rows(const fs::path& folder, const ListFilter& filter, std::size_t offset, std::size_t limit) {
  return window_.rows(folder, filter, offset, limit);
}

std::optional<SessionSummary> SessionLibrary::row(const fs::path& folder, std::string_view id) {
  return window_.row(folder, id);
}

}  // namespace parlix::sessions

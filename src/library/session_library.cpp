#include "library/session_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "library/search_text.h"
#include "library/session_listing.h"

namespace parlix::sessions {
namespace fs = std::filesystem;

// What tells one version of a file from another without reading it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }

  Clock::wall_point changed_at() const {
    return Clock::wall_point(std::chrono::duration_cast<Clock::wall_point::duration>(
        std::chrono::seconds(changed.tv_sec) + std::chrono::nanoseconds(changed.tv_nsec)));
  }
};

namespace {

template <class T>
struct KeptFile {
  FileStamp stamp;
  std::shared_ptr<const T> value;
};

// One slot per listed transcript, in the listing's order.
template <class T>
using KeptSlots = std::vector<std::optional<KeptFile<T>>>;

// One listed file's share of its entry: the kept one while the file is unchanged, else made
// from a fresh read, and kept for the next call when the file had settled before this one.
// Null when the file cannot be read.
template <class T, class Make>
std::shared_ptr<const T> kept_or_read(int dir, const fs::path& folder, const std::string& name,
                                      const std::optional<KeptFile<T>>* before, Clock::wall_point settled_before,
                                      Make&& make, std::optional<KeptFile<T>>& keep) {
  if (before && *before) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) == 0 && (*before)->stamp == FileStamp::of(st)) {
      keep = *before;
      return keep->value;
    }
  }
  auto read = read_folder_file(dir, folder, name);
  if (!read) return nullptr;
  auto value = std::make_shared<const T>(make(read->bytes));
  const FileStamp stamp = FileStamp::of(read->st);
  if (stamp.changed_at() < settled_before) keep = KeptFile<T>{stamp, value};
  return value;
}

TranscriptFacts facts_of(const std::string& bytes) {
  return is_utf8(bytes) ? transcript_facts(bytes) : TranscriptFacts{};
}

std::string preview_of(const std::string& bytes) { return is_utf8(bytes) ? upgrade_preview(bytes) : std::string(); }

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
  // The folder's own entries change its stamp, so a settled, unchanged folder lists as before.
  FileStamp folder_stamp;
  bool folder_settled = false;
  std::shared_ptr<const Listed> listed;
  KeptSlots<TranscriptFacts> transcripts;
  KeptSlots<std::string> upgrades;
  // The whole answer, when every part of it was kept and no entry's time depends on the clock.
  std::shared_ptr<const std::vector<SessionSummary>> answer;
};

SessionLibrary::SessionLibrary(Clock& clock, std::size_t helpers)
    : clock_(clock), helpers_(helpers), pool_(helpers == 0 ? 1 : helpers, std::chrono::seconds(10)) {}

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
  struct stat st {};
  if (::fstat(dir, &st) != 0) return out;
  const FileStamp stamp = FileStamp::of(st);
  out.stamp = std::make_shared<FileStamp>(stamp);
  out.settled = stamp.changed_at() < settled_before;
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

SessionLibrary::Answer SessionLibrary::scan(const fs::path& folder) {
  static const Answer kNone = std::make_shared<const std::vector<SessionSummary>>();
  const OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return kNone;
  const Clock::wall_point settled_before = clock_.wall_now() - kSettleTime;
  FolderListing found = listing_of(folder, dir.fd, settled_before);
  if (!found.listed) return kNone;
  const Listed& listed = *found.listed;
  const auto& kept = found.kept;
  // The kept answer holds only settled files, each kept with its stamp: while no stamp
  // differs, nothing in it can have changed.
  if (found.same_listing && kept->answer && unchanged(dir.fd, *kept)) return kept->answer;

  // Where each listed transcript stood in the kept listing: the same place while the folder is
  // unchanged, else found by its name.
  std::unordered_map<std::string_view, std::uint32_t> kept_place;
  if (kept && !found.same_listing) {
    const auto& before = kept->listed->listing.transcripts;
    kept_place.reserve(before.size());
    for (std::size_t j = 0; j < before.size(); ++j)
      kept_place.emplace(before[j].file_name, static_cast<std::uint32_t>(j));
  }
  const auto place_before = [&](std::size_t i) -> std::int64_t {
    if (!kept) return kNotListed;
    if (found.same_listing) return static_cast<std::int64_t>(i);
    const auto it = kept_place.find(listed.listing.transcripts[i].file_name);
    return it == kept_place.end() ? kNotListed : it->second;
  };

  const std::size_t n = listed.size();
  std::vector<SessionSummary> out(n);
  KeptSlots<TranscriptFacts> keep_transcripts(n);
  KeptSlots<std::string> keep_upgrades(n);
  std::atomic<bool> all_settled{true};
  parallel_for(pool_, n, kScanGrain, helpers_, [&](std::size_t begin, std::size_t end) {
    for (std::size_t rank = begin; rank < end; ++rank) {
      const std::size_t i = listed.at_rank(rank);
      const auto& t = listed.listing.transcripts[i];
      const Companions& companions = listed.companions[i];
      SessionSummary s = summary_from_names(t, companions);
      const std::int64_t j = place_before(i);
      const auto* before = j == kNotListed ? nullptr : &kept->transcripts[static_cast<std::size_t>(j)];
      if (auto facts =
              kept_or_read(dir.fd, folder, t.file_name, before, settled_before, facts_of, keep_transcripts[i])) {
        add_facts(s, *facts);
      }
      if (!keep_transcripts[i]) all_settled = false;
      if (companions.upgrade) {
        const auto* upgrade_before = j == kNotListed ? nullptr : &kept->upgrades[static_cast<std::size_t>(j)];
        if (auto preview = kept_or_read(dir.fd, folder, listed.upgrade_names[i], upgrade_before, settled_before,
                                        preview_of, keep_upgrades[i])) {
          s.premium_text = *preview;
        }
        if (!keep_upgrades[i]) all_settled = false;
      }
      out[rank] = std::move(s);
    }
  });
  if (!listed.newest_first) sort_newest_first(out);
  // Only what this listing saw is kept: deleted and renamed files drop out.
  auto next = std::make_shared<Kept>();
  next->folder = folder.native();
  if (found.stamp) next->folder_stamp = *found.stamp;
  next->folder_settled = found.settled;
  next->listed = found.listed;
  next->transcripts = std::move(keep_transcripts);
  next->upgrades = std::move(keep_upgrades);
  auto answer = std::make_shared<const std::vector<SessionSummary>>(std::move(out));
  if (found.settled && all_settled && listed.newest_first) next->answer = answer;
  {
    std::lock_guard lock(mutex_);
    kept_ = std::move(next);
  }
  // What this call replaced (a whole answer and listing of the folder, at times many thousand
  // entries) is let go on a pool thread, so the caller does not wait for it to be freed.
  if (found.kept) pool_.spawn([replaced = std::move(found.kept)]() mutable { replaced.reset(); });
  return answer;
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

}  // namespace parlix::sessions

#include "library/session_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "library/search_text.h"
#include "library/session_id.h"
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

template <class T>
using KeptFiles = std::unordered_map<std::string, KeptFile<T>>;

// One listed file's share of its entry: the kept one while the file is unchanged, else made
// from a fresh read, and kept for the next call when the file had settled before this one.
// Null when the file cannot be read.
template <class T, class Make>
std::shared_ptr<const T> kept_or_read(int dir, const fs::path& folder, const std::string& name, const KeptFiles<T>* kept,
                                      Clock::wall_point settled_before, Make&& make,
                                      std::optional<KeptFile<T>>& keep) {
  if (kept) {
    struct stat st {};
    if (const auto it = kept->find(name); it != kept->end() && ::fstatat(dir, name.c_str(), &st, 0) == 0 &&
                                          it->second.stamp == FileStamp::of(st)) {
      keep = it->second;
      return it->second.value;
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

template <class T>
KeptFiles<T> gather(std::vector<std::optional<KeptFile<T>>>& keep, const std::vector<std::string>& names) {
  KeptFiles<T> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) out.emplace(names[i], std::move(*keep[i]));
  }
  return out;
}

// Listed files per slice of work: enough to outweigh handing the slice over.
constexpr std::size_t kScanGrain = 64;
constexpr std::size_t kCheckGrain = 256;
constexpr std::size_t kSearchGrain = 16;

}  // namespace

struct SessionLibrary::Kept {
  std::string folder;
  // The folder's own entries change its stamp, so a settled, unchanged folder lists as before.
  FileStamp folder_stamp;
  bool folder_settled = false;
  std::shared_ptr<const Listing> listing;
  KeptFiles<TranscriptFacts> transcripts;
  KeptFiles<std::string> upgrades;
  // The whole answer, when every part of it was kept and no entry's time depends on the clock.
  std::shared_ptr<const std::vector<SessionSummary>> answer;
};

namespace {

// Stems without a date list under the current time, so an answer holding one is never kept.
bool has_dated_stems_only(const Listing& listing) {
  for (const auto& t : listing.transcripts) {
    if (split_session_id(t.stem).size() < 2) return false;
  }
  return true;
}

}  // namespace

SessionLibrary::SessionLibrary(Clock& clock, std::size_t helpers)
    : clock_(clock), helpers_(helpers), pool_(helpers == 0 ? 1 : helpers, std::chrono::seconds(10)) {}

SessionLibrary::~SessionLibrary() = default;

std::shared_ptr<const SessionLibrary::Kept> SessionLibrary::kept_for(const fs::path& folder) const {
  std::lock_guard lock(mutex_);
  if (kept_ && kept_->folder == folder.native()) return kept_;
  return nullptr;
}

SessionLibrary::FolderListing SessionLibrary::listing_of(const fs::path& folder, int dir,
                                                         Clock::wall_point settled_before) const {
  FolderListing out;
  out.kept = kept_for(folder);
  struct stat st {};
  if (::fstat(dir, &st) != 0) return out;
  const FileStamp stamp = FileStamp::of(st);
  out.stamp = std::make_shared<FileStamp>(stamp);
  out.settled = stamp.changed_at() < settled_before;
  if (out.kept && out.kept->folder_settled && out.kept->folder_stamp == stamp) {
    out.listing = out.kept->listing;
    out.same_listing = true;
    return out;
  }
  if (auto listed = list_folder(folder)) out.listing = std::make_shared<const Listing>(std::move(*listed));
  return out;
}

bool SessionLibrary::unchanged(int dir, const Kept& kept) {
  const Listing& listing = *kept.listing;
  std::atomic<bool> changed{false};
  const auto same = [&](const auto& files, const std::string& name) {
    struct stat st {};
    const auto it = files.find(name);
    return it != files.end() && ::fstatat(dir, name.c_str(), &st, 0) == 0 && it->second.stamp == FileStamp::of(st);
  };
  parallel_for(pool_, listing.transcripts.size(), kCheckGrain, helpers_, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !changed; ++i) {
      const auto& t = listing.transcripts[i];
      if (!same(kept.transcripts, t.file_name) ||
          (listing.of(t).upgrade && !same(kept.upgrades, t.raw_stem + "_upgrade.md"))) {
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
  const FolderListing found = listing_of(folder, dir.fd, settled_before);
  if (!found.listing) return kNone;
  const auto& listing = found.listing;
  const auto& kept = found.kept;
  // The kept answer holds only settled files, each kept with its stamp: while no stamp
  // differs, nothing in it can have changed.
  if (found.same_listing && kept->answer && unchanged(dir.fd, *kept)) return kept->answer;

  const std::size_t n = listing->transcripts.size();
  std::vector<SessionSummary> out(n);
  std::vector<std::optional<KeptFile<TranscriptFacts>>> keep_transcripts(n);
  std::vector<std::optional<KeptFile<std::string>>> keep_upgrades(n);
  std::vector<std::string> transcript_names(n), upgrade_names(n);
  std::atomic<bool> all_settled{true};
  parallel_for(pool_, n, kScanGrain, helpers_, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto& t = listing->transcripts[i];
      const Companions companions = listing->of(t);
      SessionSummary s = summary_from_names(t, companions);
      transcript_names[i] = t.file_name;
      const auto* before = kept ? &kept->transcripts : nullptr;
      if (auto facts = kept_or_read(dir.fd, folder, t.file_name, before, settled_before, facts_of, keep_transcripts[i])) {
        add_facts(s, *facts);
      }
      if (!keep_transcripts[i]) all_settled = false;
      if (companions.upgrade) {
        upgrade_names[i] = t.raw_stem + "_upgrade.md";
        const auto* upgrades_before = kept ? &kept->upgrades : nullptr;
        if (auto preview = kept_or_read(dir.fd, folder, upgrade_names[i], upgrades_before, settled_before, preview_of,
                                        keep_upgrades[i])) {
          s.premium_text = *preview;
        }
        if (!keep_upgrades[i]) all_settled = false;
      }
      out[i] = std::move(s);
    }
  });
  sort_newest_first(out);
  // Only what this listing saw is kept: deleted and renamed files drop out.
  auto next = std::make_shared<Kept>();
  next->folder = folder.native();
  if (found.stamp) next->folder_stamp = *found.stamp;
  next->folder_settled = found.settled;
  next->listing = listing;
  next->transcripts = gather(keep_transcripts, transcript_names);
  next->upgrades = gather(keep_upgrades, upgrade_names);
  auto answer = std::make_shared<const std::vector<SessionSummary>>(std::move(out));
  if (found.settled && all_settled && has_dated_stems_only(*listing)) next->answer = answer;
  {
    std::lock_guard lock(mutex_);
    kept_ = std::move(next);
  }
  return answer;
}

std::vector<std::string> SessionLibrary::search(const fs::path& folder, std::string_view query) {
  const std::string needle = lower(text::trim(query));
  if (needle.empty()) return {};
  const OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return {};
  const auto listing = listing_of(folder, dir.fd, clock_.wall_now() - kSettleTime).listing;
  if (!listing) return {};
  std::vector<char> hit(listing->transcripts.size(), 0);
  parallel_for(pool_, hit.size(), kSearchGrain, helpers_, [&](std::size_t begin, std::size_t end) {
    std::string scratch;
    for (std::size_t i = begin; i < end; ++i) hit[i] = session_matches(folder, *listing, listing->transcripts[i], needle, scratch);
  });
  return ids_newest_first(*listing, hit);
}

}  // namespace parlix::sessions

#include "library/list_window.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <limits>

#include <fmt/format.h>

#include "base/heap.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_priority.h"
#include "library/search_text.h"
#include "library/session_files.h"
#include "library/session_index.h"

namespace parlix::sessions {
namespace fs = std::filesystem;

namespace {

// Sessions searched per slice of work, and the first and largest stretch searched between two
// looks at whether enough was found: small at first, as the first rows are wanted soon.
constexpr std::size_t kSearchSlice = 16;
constexpr std::size_t kFirstStretch = 32;
constexpr std::size_t kLongestStretch = 4096;
constexpr std::size_t kRowSlice = 8;
// Files whose shares are kept for the rows asked for again: some screens' worth.
constexpr std::size_t kMostSeen = 1024;
// A catalogue this large leaves megabytes of its listing's scratch in the heap.
constexpr std::size_t kLargeCatalogue = 10000;
// The searches kept: the last few texts typed, as a search box is typed into and erased.
constexpr std::size_t kMostSearches = 4;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
// A library whose files were changed where they lie (not added or removed) is indexed again
// when a search meets them, at most this often.
constexpr std::chrono::seconds kIndexAgainAfter{30};
// How long a search typed over waits at a time for a newer one to find its rows.
constexpr std::chrono::milliseconds kYieldAtMost{50};

OwnedFd open_folder(const fs::path& folder) {
  return OwnedFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

template <class T>
bool same_value(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  return a == b || (a && b && *a == *b);
}

}  // namespace

// The window's searches that are finding rows for the text typed now: a search typed over waits
// for them between its stretches (a little at a time), as its count is no longer on screen.
struct SearchGate {
  std::mutex mutex;
  std::condition_variable idle;
  int finding = 0;
};

// One search of one catalogue over the ranks [first, last), newest first. Whoever asks for
// more searches on (one at a time, the others waiting for what it finds); the hits stay in
// rank order.
struct ListWindow::Search {
  fs::path folder;
  std::shared_ptr<const Catalogue> catalogue;
  std::string needle;
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t helpers = 0;
  std::shared_ptr<SearchGate> gate;

  std::mutex mutex;
  std::condition_variable progressed;
  std::size_t next = 0;  // the first rank not searched yet
  std::vector<std::uint32_t> hits;
  bool busy = false;
  bool done = false;
  bool background = false;
  std::atomic<bool> stop{false};  // the background part ends at its next look
  // A search for another text began: no one waits for this one's count any more (the page asks
  // it again if it still wants it), so a count ends at its next look, answering none.
  std::atomic<bool> typed_over{false};
  std::shared_ptr<const WordIndex> words;   // of the folder, when there was one
  std::shared_ptr<const IndexTrust> trust;  // of `words`, when there is one
  // The folder's watch and its mark from before the search read a file: a search kept for the
  // same text is asked again only while no session's file was reported since.
  std::shared_ptr<FolderWatch> watch;
  std::optional<std::uint64_t> mark;
  std::once_flag looked_up;
  Candidates candidates;
  FolderWatch::Stems reported;        // by `trust`'s watch since its build, when the search began
  std::atomic<std::size_t> stale{0};  // sessions the index did not vouch for with their stamps now

  void look_up() {
    if (!words) return;
    candidates = words->candidates(needle);
    // The watch's reports so far are taken in before any session is passed over on its word.
    if (!trust) return;
    if (auto stems = trust->watch->reported_since(trust->since))
      reported = std::move(*stems);
    else
      trust = nullptr;
  }

  // Whether the index vouches that the session's title and files, as they are now, cannot hold
  // the needle: its entry is true to the files as the watch tells, or it has their stamps now.
  bool passes_over(int dir, std::size_t rank) {
    if (!words || candidates.all) return false;
    const std::string_view raw = catalogue->raw_stem(rank);
    const Companions& companions = catalogue->entries[rank].companions;
    if (trust) {
      std::optional<std::uint32_t> entry;
      if (trust->catalogue != catalogue)
        entry = words->find(raw);
      else if (const std::uint32_t e = trust->entry_of_rank[rank]; e != WordIndex::kNoEntry)
        entry = e;
      // A session that may hold the text is read, whatever its files are now.
      if (entry && candidates.has(*entry)) return false;
      if (entry && trust->seen[*entry] == seen_with(companions) && !reported.contains(raw)) return true;
    } else if (const auto entry = words->find(raw); entry && candidates.has(*entry)) {
      return false;
    }
    const auto stamp = session_stamp(dir, raw, companions);
    const auto entry = stamp ? words->find(raw, *stamp) : std::nullopt;
    if (!entry) {
      ++stale;
      return false;
    }
    return !candidates.has(*entry);
  }

  // Waits while a newer search finds its rows, for a search of the same text over an older
  // library or other dates; bounded, so a count still asked for goes on.
  void yield_to_newer() {
    if (!stop) return;
    std::unique_lock wait(gate->mutex);
    gate->idle.wait_for(wait, kYieldAtMost, [&] { return gate->finding == 0; });
  }

  // Searches on until more than `want` hits are found or every rank was searched; with
  // `stop_at`, also once it is set; a count (`want` kAll), also once it is typed over, leaving
  // `done` false.
  void extend(TaskPool& pool, std::size_t want, const std::atomic<bool>* stop_at) {
    const OwnedFd dir = open_folder(folder);
    std::call_once(looked_up, [&] { look_up(); });
    std::size_t stretch = kFirstStretch;
    const bool counting = want == kAll;
    const bool finding = !stop && !counting;
    if (finding) {
      std::lock_guard count(gate->mutex);
      ++gate->finding;
    }
    struct Found {
      SearchGate& gate;
      bool finding;
      ~Found() {
        if (!finding) return;
        std::lock_guard count(gate.mutex);
        if (--gate.finding == 0) gate.idle.notify_all();
      }
    } found{*gate, finding};
    std::unique_lock lock(mutex);
    const auto ends = [&] { return done || hits.size() > want || (stop_at && *stop_at) || (counting && typed_over); };
    for (;;) {
      if (ends()) return;
      if (stop && !finding) {
        lock.unlock();
        yield_to_newer();
        lock.lock();
        if (ends()) return;
      }
      if (busy) {
        progressed.wait(lock);
        continue;
      }
      busy = true;
      const std::size_t from = next, to = std::min(last, from + stretch);
      lock.unlock();
      std::vector<char> hit(to - from, 0);
      std::atomic<bool> cut{false};
      try {
        // A search of the same text over another library or dates goes on, for whoever still
        // waits for its count, on its own thread only, leaving the cores to the newer one.
        parallel_for(pool, hit.size(), kSearchSlice, stop ? 0 : helpers, [&](std::size_t begin, std::size_t end) {
          std::string scratch;
          for (std::size_t i = begin; i < end; ++i) {
            if (counting && typed_over) {
              cut = true;
              return;
            }
            const std::size_t rank = from + i;
            hit[i] =
                !passes_over(dir.fd, rank) && session_matches(dir.fd, folder, catalogue->transcript(rank),
                                                              catalogue->entries[rank].companions, needle, scratch);
          }
        });
      } catch (...) {
        lock.lock();
        busy = false;
        progressed.notify_all();
        throw;
      }
      lock.lock();
      if (cut) {
        // The stretch is searched again by whoever asks for it next.
        busy = false;
        progressed.notify_all();
        return;
      }
      for (std::size_t i = 0; i < hit.size(); ++i)
        if (hit[i]) hits.push_back(static_cast<std::uint32_t>(from + i));
      next = to;
      done = to >= last;
      busy = false;
      progressed.notify_all();
      stretch = std::min(stretch * 2, kLongestStretch);
    }
  }
};

ListWindow::ListWindow(Clock& clock, TaskPool& pool, std::size_t helpers, fs::path index_dir)
    : clock_(clock),
      pool_(pool),
      helpers_(helpers),
      index_dir_(std::move(index_dir)),
      gate_(std::make_shared<SearchGate>()) {
  if (!index_dir_.empty()) indexer_ = std::jthread([this](std::stop_token stop) { run_indexer(std::move(stop)); });
}

ListWindow::~ListWindow() {
  stop_indexing_ = true;
  std::lock_guard lock(mutex_);
  for (const auto& search : searches_) search->stop = true;
}

void ListWindow::index_later(const fs::path& folder, const std::shared_ptr<const Catalogue>& catalogue, bool stale) {
  if (index_dir_.empty() || !catalogue) return;
  std::lock_guard lock(indexing_.mutex);
  if (indexing_.folder == folder.native() && indexing_.wanted == catalogue &&
      (!stale || indexing_.asks != indexing_.answered || clock_.now() - indexing_.last_build < kIndexAgainAfter))
    return;
  indexing_.folder = folder.native();
  indexing_.wanted = catalogue;
  ++indexing_.asks;
  indexing_.asked.notify_one();
}

std::shared_ptr<FolderWatch> ListWindow::watch_of(const fs::path& folder, bool renew) {
  std::lock_guard lock(indexing_.mutex);
  if (indexing_.watch_of == folder.native()) {
    if (!renew) return indexing_.watch;
    if (indexing_.watch && indexing_.watch->mark()) return indexing_.watch;
  }
  indexing_.watch = FolderWatch::create(folder);
  indexing_.watch_of = folder.native();
  return indexing_.watch;
}

void ListWindow::run_indexer(std::stop_token stop) {
  // Reading the whole library is work for idle time: the window's answers come first.
  thread_priority::yield_to_others();
  std::unique_lock lock(indexing_.mutex);
  for (;;) {
    if (!indexing_.asked.wait(lock, stop, [&] { return indexing_.asks != indexing_.answered; })) return;
    const std::uint64_t ask = indexing_.asks;
    const fs::path folder = indexing_.folder;
    const auto catalogue = indexing_.wanted;
    auto words = indexing_.words_of == indexing_.folder ? indexing_.words : nullptr;
    lock.unlock();
    if (!words) {
      words = WordIndex::open(index_dir_, folder);
      lock.lock();
      if (indexing_.folder == folder.native()) {
        indexing_.words = words;
        indexing_.words_of = folder.native();
        indexing_.trust = nullptr;
      }
      lock.unlock();
    }
    // The watch starts before the build looks at the files, so what changes after it looked is
    // reported.
    const auto watch = watch_of(folder, true);
    const std::optional<std::uint64_t> mark = watch ? watch->mark() : std::nullopt;
    const bool watched = mark.has_value();
    const std::uint64_t since = mark.value_or(0);
    auto built =
        WordIndex::build(index_dir_, folder, *catalogue, words.get(), clock_.wall_now() - kSettleTime, stop_indexing_);
    if (!built) log::line("SESSIONS", "the sessions' words were not indexed: {}", built.error().message());
    if (built && built->changed && !built->stopped) words = WordIndex::open(index_dir_, folder);
    std::shared_ptr<const IndexTrust> trust;
    if (built && !built->stopped && watched && words && words->sessions() == built->seen.size())
      trust = std::make_shared<const IndexTrust>(
          IndexTrust{words, std::move(built->seen), catalogue, std::move(built->entry_of_rank), watch, since});
    heap::release_free_memory();
    lock.lock();
    if (indexing_.folder == folder.native()) {
      indexing_.words = words;
      indexing_.words_of = folder.native();
      indexing_.trust = trust;
      indexing_.indexed = catalogue;
    }
    indexing_.answered = ask;
    indexing_.last_build = clock_.now();
    indexing_.done.notify_all();
  }
}

void ListWindow::wait_for_index(const fs::path& folder) {
  if (index_dir_.empty()) return;
  const OwnedFd dir = open_folder(folder);
  const auto found = listed(folder, dir.fd);
  if (!found) return;
  index_later(folder, found->catalogue, false);
  std::unique_lock lock(indexing_.mutex);
  indexing_.done.wait(lock, [&] {
    return indexing_.asks == indexing_.answered &&
           (indexing_.indexed == found->catalogue || indexing_.folder != folder.native());
  });
}

std::shared_ptr<const ListWindow::Listed> ListWindow::listed(const fs::path& folder, int dir) {
  // One listing at a time: the page's first ask, coming while the start lists the folder,
  // waits for that listing instead of making a second one beside it.
  const std::lock_guard one_listing(listing_);
  const auto watch = watch_of(folder);
  const auto mark = watch ? watch->mark() : std::nullopt;
  struct stat st {};
  if (dir < 0 || ::fstat(dir, &st) != 0) return nullptr;
  const FileStamp stamp = FileStamp::of(st);
  {
    std::lock_guard lock(mutex_);
    // The folder's entries change its stamp, so a settled, unchanged folder lists as before; one
    // changed just now, while the watch reported nothing since before its listing.
    if (listed_ && listed_->folder == folder.native() && listed_->stamp == stamp &&
        (listed_->settled || (listed_->mark && listed_->watch == watch && !watch->any_reported_since(*listed_->mark))))
      return listed_;
  }
  if (auto saved = saved_listing(folder, stamp)) return saved;
  auto catalogue = catalogue_of(folder);
  if (!catalogue) return nullptr;
  if (catalogue->size() >= kLargeCatalogue) heap::release_free_memory();
  auto next = std::make_shared<Listed>();
  next->folder = folder.native();
  next->stamp = stamp;
  next->settled = changed_at(stamp) < clock_.wall_now() - kSettleTime;
  next->watch = watch;
  next->mark = mark;
  std::lock_guard lock(mutex_);
  if (listed_ && listed_->folder == next->folder && listed_->catalogue->same_as(*catalogue)) {
    next->catalogue = listed_->catalogue;
  } else {
    next->catalogue = std::make_shared<const Catalogue>(std::move(*catalogue));
    ++generation_;
  }
  listed_ = next;
  if (next->settled && next->catalogue != saved_) save_later(*next);
  return next;
}

// A start's first look: the saved catalogue, while the folder still has the stamp it was saved
// with (the same rule as for the library's kept listing of an unchanged, settled folder).
std::shared_ptr<const ListWindow::Listed> ListWindow::saved_listing(const fs::path& folder, const FileStamp& stamp) {
  {
    std::lock_guard lock(mutex_);
    if (index_dir_.empty() || looked_for_saved_ || listed_) return nullptr;
    looked_for_saved_ = true;
  }
  auto saved = load_catalogue(index_dir_, folder);
  if (!saved || !(saved->stamp == stamp)) return nullptr;
  auto next = std::make_shared<Listed>();
  next->folder = folder.native();
  next->stamp = stamp;
  next->settled = true;
  next->catalogue = std::make_shared<const Catalogue>(std::move(saved->catalogue));
  std::lock_guard lock(mutex_);
  saved_ = next->catalogue;
  listed_ = next;
  ++generation_;
  return next;
}

void ListWindow::save_later(const Listed& listed) {
  if (index_dir_.empty()) return;
  saved_ = listed.catalogue;  // under mutex_, held by the caller
  const std::uint64_t asked = ++*saves_;
  pool_.spawn([saves = saves_, asked, dir = index_dir_, folder = fs::path(listed.folder), stamp = listed.stamp,
               catalogue = listed.catalogue] {
    if (asked != *saves) return;
    if (auto written = save_catalogue(dir, folder, stamp, *catalogue); !written)
      log::line("SESSIONS", "the sessions' names were not saved: {}", written.error().message());
  });
}

std::shared_ptr<ListWindow::Search> ListWindow::search_for(const fs::path& folder,
                                                           const std::shared_ptr<const Catalogue>& catalogue,
                                                           std::string needle,
                                                           std::pair<std::size_t, std::size_t> ranks) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Search> found;
  for (auto it = searches_.begin(); it != searches_.end(); ++it) {
    const auto& s = *it;
    if (s->catalogue == catalogue && s->needle == needle && s->first == ranks.first && s->last == ranks.second &&
        (!s->watch || (s->mark && !s->watch->any_reported_since(*s->mark)))) {
      found = s;
      searches_.erase(it);
      break;
    }
  }
  // A search for another text is what the user typed before: it ends, but for rows still being
  // found. One for the same text over another library or dates counts on for whoever waits.
  for (const auto& s : searches_) {
    s->stop = true;
    if (s->needle != needle) s->typed_over = true;
  }
  if (!found) {
    found = std::make_shared<Search>();
    found->folder = folder;
    found->catalogue = catalogue;
    found->needle = std::move(needle);
    found->first = found->next = ranks.first;
    found->last = ranks.second;
    found->helpers = helpers_;
    found->gate = gate_;
    found->done = ranks.first >= ranks.second;
    found->watch = watch_of(folder);
    if (found->watch) found->mark = found->watch->mark();
    std::lock_guard words_lock(indexing_.mutex);
    if (indexing_.words_of == folder.native()) {
      found->words = indexing_.words;
      if (indexing_.trust && indexing_.trust->words == found->words) found->trust = indexing_.trust;
    }
  } else if (found->stop) {
    std::lock_guard search_lock(found->mutex);
    found->stop = false;
    found->typed_over = false;
    found->background = false;
  }
  searches_.push_back(found);
  if (searches_.size() > kMostSearches) searches_.erase(searches_.begin());
  return found;
}

void ListWindow::run_on(const std::shared_ptr<Search>& search) {
  {
    std::lock_guard lock(search->mutex);
    if (search->done || search->background) return;
    search->background = true;
  }
  pool_.spawn([&pool = pool_, search] { search->extend(pool, kAll, &search->stop); });
}

template <class T, class Make>
std::shared_ptr<const T> ListWindow::share(std::map<std::string, Seen<T>, std::less<>>& seen, int dir,
                                           const fs::path& folder, const std::string& name,
                                           Clock::wall_point settled_before, Make&& make) {
  std::optional<KeptFile<T>> before;
  std::shared_ptr<const T> last;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = seen.find(name); it != seen.end()) {
      before = it->second.kept;
      last = it->second.last;
    }
  }
  std::optional<KeptFile<T>> keep;
  auto value = kept_or_read(dir, folder, name, &before, settled_before, make, keep);
  std::lock_guard lock(mutex_);
  if (seen.size() >= kMostSeen && !seen.contains(name)) seen.clear();
  auto& slot = seen[name];
  slot.kept = std::move(keep);
  slot.last = value;
  // A file rewritten since its row was read last: the list it answers from has changed.
  if (last && !same_value(last, value)) ++generation_;
  return value;
}

SessionSummary ListWindow::read_row(int dir, const fs::path& folder, const Listing::Transcript& t,
                                    const Companions& companions, Clock::wall_point settled_before) {
  SessionSummary s = summary_from_names(t, companions);
  if (auto facts = share(transcripts_, dir, folder, t.file_name, settled_before, facts_of)) add_facts(s, *facts);
  if (companions.upgrade) {
    if (auto preview = share(upgrades_, dir, folder, t.raw_stem + "_upgrade.md", settled_before, preview_of))
      s.premium_text = *preview;
  }
  return s;
}

ListShape ListWindow::shape(const fs::path& folder, const ListFilter& filter) {
  const OwnedFd dir = open_folder(folder);
  const auto found = listed(folder, dir.fd);
  ListShape shape;
  if (found) {
    const Catalogue& c = *found->catalogue;
    const auto ranks = c.within(filter);
    const std::string needle = lower(text::trim(filter.query));
    if (!needle.empty()) {
      const auto search = search_for(folder, found->catalogue, needle, ranks);
      search->extend(pool_, kAll, nullptr);
      std::lock_guard lock(search->mutex);
      shape.superseded = !search->done;
      if (!shape.superseded) {
        for (const std::uint32_t rank : search->hits) count_day(shape.days, day_of(c.started(rank)));
        shape.total = search->hits.size();
      }
      index_later(folder, found->catalogue, search->stale > 0);
    } else if (ranks.first == 0 && ranks.second == c.size()) {
      shape.days = c.days;
      shape.total = c.size();
    } else {
      for (std::size_t rank = ranks.first; rank < ranks.second; ++rank) count_day(shape.days, day_of(c.started(rank)));
      shape.total = ranks.second - ranks.first;
    }
  }
  if (found && lower(text::trim(filter.query)).empty()) index_later(folder, found->catalogue, false);
  shape.generation = generation_;
  return shape;
}

ListRows ListWindow::rows(const fs::path& folder, const ListFilter& filter, std::size_t offset, std::size_t limit) {
  const OwnedFd dir = open_folder(folder);
  const auto found = listed(folder, dir.fd);
  ListRows rows;
  if (!found) {
    rows.generation = generation_;
    return rows;
  }
  const Catalogue& c = *found->catalogue;
  const auto ranks = c.within(filter);
  const std::string needle = lower(text::trim(filter.query));
  std::vector<std::size_t> picked;
  bool stale = false;
  if (needle.empty()) {
    const std::size_t begin = std::min(ranks.second, ranks.first + std::min(offset, c.size()));
    const std::size_t end = begin + std::min(limit, ranks.second - begin);
    for (std::size_t rank = begin; rank < end; ++rank) picked.push_back(rank);
    rows.more = end < ranks.second;
  } else {
    const auto search = search_for(folder, found->catalogue, needle, ranks);
    const std::size_t want = offset + limit;
    search->extend(pool_, want, nullptr);
    {
      std::lock_guard lock(search->mutex);
      for (std::size_t i = offset; i < std::min(want, search->hits.size()); ++i) picked.push_back(search->hits[i]);
      rows.more = search->hits.size() > want;
    }
    // The rest is counted meanwhile, for the shape the page asks for next.
    run_on(search);
    stale = search->stale > 0;
  }
  const Clock::wall_point settled_before = clock_.wall_now() - kSettleTime;
  rows.rows.resize(picked.size());
  parallel_for(pool_, picked.size(), kRowSlice, helpers_, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t rank = picked[i];
      rows.rows[i] = read_row(dir.fd, folder, c.transcript(rank), c.entries[rank].companions, settled_before);
      // The day it was counted under, also for a session whose name has no date.
      rows.rows[i].started_at = std::string(c.started(rank));
    }
  });
  index_later(folder, found->catalogue, stale);
  rows.generation = generation_;
  return rows;
}

std::optional<SessionSummary> ListWindow::row(const fs::path& folder, std::string_view id) {
  const std::string name = fmt::format("{}.md", id);
  if (!transcript_stem(name)) return std::nullopt;
  const OwnedFd dir = open_folder(folder);
  struct stat st {};
  if (dir.fd < 0 || ::fstatat(dir.fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Companions companions;
  for (std::size_t i = 0; i < session_files::kAudioExtensions.size(); ++i) {
    const std::string audio = fmt::format("{}.{}", id, session_files::kAudioExtensions[i]);
    if (::fstatat(dir.fd, audio.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      companions.audio = static_cast<int>(i);
      break;
    }
  }
  const std::string upgrade = fmt::format("{}_upgrade.md", id);
  companions.upgrade = ::fstatat(dir.fd, upgrade.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const Listing::Transcript t{name, std::string(id), std::string(id)};
  return read_row(dir.fd, folder, t, companions, clock_.wall_now() - kSettleTime);
}

}  // namespace parlix::sessions

#pragma once
// The words of the library's texts, for a search that may pass over sessions which cannot hold
// its text. Each indexed session is known by its stem and the stamps its files had when they
// were read (transcript, upgrade document and summary, or their absence); its lower-cased words,
// and those of its title (the stem names the entry), point to it. A search asks which sessions may hold the needle: the
// needle's inner whole words must be words of the session, its first and last fragments the end or the start of one. A
// session is passed over only when it is indexed with the stamps its files have now, so the
// index makes a search faster and never changes its answer: a session changed, added or
// unsettled since is read as without the index. Saved in the cache folder beside the session
// index; the word lists stay in the file and are read when a search needs them, so only the
// vocabulary and one small entry per session are held. A file that is damaged, of another
// version or of another folder counts as none.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/io_error.h"
#include "library/session_catalogue.h"
#include "library/session_listing.h"

namespace parlix::sessions {

// The sessions that may hold a needle in their files, one bit per indexed session; `all` when
// the needle gives the index nothing to pass over sessions by.
struct Candidates {
  bool all = true;
  std::vector<std::uint64_t> bits;
  bool has(std::uint32_t entry) const { return all || (bits[entry / 64] >> (entry % 64) & 1) != 0; }
};

// What the session's files are now, as one number: each file's stamp or its absence, as the
// catalogue names them. None when a file the catalogue names cannot be looked at. `watched`
// (when given) goes false when a file is a link or has other names, whose changes a watch of
// the folder may not be told of.
std::optional<std::uint64_t> session_stamp(int dir, std::string_view raw_stem, const Companions& companions,
                                           bool* watched = nullptr);

// How an indexed session was found by a build: 0 when not with files a folder watch would
// tell of, else which companions its entry holds (the catalogue's at that build).
std::uint8_t seen_with(const Companions& companions);

class WordIndex {
 public:
  ~WordIndex();
  WordIndex(const WordIndex&) = delete;
  WordIndex& operator=(const WordIndex&) = delete;

  // The index of `folder` saved in the cache folder; null when there is none that can be trusted.
  static std::shared_ptr<const WordIndex> open(const std::filesystem::path& cache_dir,
                                               const std::filesystem::path& folder);

  // Indexes the catalogue's sessions whose files had settled before `settled_before`, taking
  // from `before` the sessions it holds with unchanged stamps and reading only the others, and
  // saves the index. Stops early, writing nothing, once `stop` is set. `changed` tells whether
  // anything differed from `before` (nothing is written when nothing did).
  struct Built {
    // For each entry of the index now saved (`before` when nothing changed): seen_with of the
    // files its stamps were taken from in this build.
    std::vector<std::uint8_t> seen;
    // The entry of each rank of the catalogue built from; kNoEntry for a session not indexed.
    std::vector<std::uint32_t> entry_of_rank;
    std::size_t indexed = 0;
    std::size_t read = 0;
    bool changed = false;
    bool stopped = false;  // nothing was written
  };
  static std::expected<Built, IoError> build(const std::filesystem::path& cache_dir,
                                             const std::filesystem::path& folder, const Catalogue& catalogue,
                                             const WordIndex* before, Clock::wall_point settled_before,
                                             const std::atomic<bool>& stop);

  // The entry of the session with this stem whose files had `stamp`; none when it is not indexed so.
  std::optional<std::uint32_t> find(std::string_view raw_stem, std::uint64_t stamp) const;
  // The one entry with this stem, whatever its stamp.
  std::optional<std::uint32_t> find(std::string_view raw_stem) const;
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
  // Which indexed sessions may hold the needle (lower-cased, as the search takes it) in a file.
  Candidates candidates(std::string_view needle) const;

  std::size_t sessions() const { return entries_.size(); }
  std::size_t words() const { return table_.size(); }
  // The bytes this index holds in memory.
  std::size_t held_bytes() const;

 private:
  struct Entry {
    std::uint64_t stem = 0;
    std::uint64_t stamp = 0;
    std::uint32_t place = 0;
  };
  struct Word {
    std::uint32_t at = 0;  // in words_
    std::uint32_t size = 0;
    std::uint64_t list_at = 0;  // its sessions' list, from the start of the lists in the file
    std::uint32_t list_size = 0;
  };
  WordIndex() = default;
  std::string_view word(const Word& w) const { return std::string_view(words_).substr(w.at, w.size); }
  // The entries of the word's list, decoded; none when the list cannot be read or is damaged.
  std::optional<std::vector<std::uint32_t>> list_of(const Word& w) const;
  template <class Each>
  void each_of_stem(std::uint64_t stem, Each&& each) const;
  bool add_lists(const std::vector<const Word*>& matched, std::vector<std::uint64_t>& bits) const;
  friend struct WordIndexParts;

  int fd_ = -1;
  std::uint64_t lists_at_ = 0;
  std::vector<Entry> entries_;  // in the file's order
  // An open table of the entries by stem (each slot an index into entries_ plus one, 0 for
  // none): a search looks up every session it passes, and a binary search over a hundred
  // thousand entries would cost a cache miss per step.
  std::vector<std::uint32_t> slots_;
  std::string words_;
  std::vector<Word> table_;  // sorted by the word's bytes
};

// Where the word index of `folder` lives below the cache folder.
std::filesystem::path word_index_path(const std::filesystem::path& cache_dir, const std::filesystem::path& folder);

}  // namespace parlix::sessions

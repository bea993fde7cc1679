#include "library/word_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/try.h"
#include "library/kept_file.h"
#include "library/search_text.h"
#include "library/session_index.h"

namespace parlix::sessions {
namespace fs = std::filesystem;

namespace {

// The file: the magic (its last byte the version), the checksum of all that follows it, where
// the word lists begin, then the folder, the sessions, the vocabulary and the lists. Numbers in
// the machine's own byte order (the cache is this machine's).
constexpr std::string_view kMagic = "PLXSWRD\x01";
constexpr std::size_t kHead = 24;  // magic, checksum, where the lists begin
// A session with a longer run of word bytes (text without blanks, as some scripts are written)
// is left out of the index and read by every search, so the vocabulary stays small.
constexpr std::size_t kLongestWord = 64;
// A fragment that begins or ends more words than this says too little to be worth the lists.
constexpr std::size_t kMostWordsPerFragment = 20000;

constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325ULL;

std::uint64_t fnv(std::uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t stem_key(std::string_view raw_stem) { return fnv(kFnvStart, raw_stem.data(), raw_stem.size()); }

std::uint64_t add_stamp(std::uint64_t h, const FileStamp& s) {
  const std::int64_t parts[] = {1,
                                static_cast<std::int64_t>(s.device),
                                static_cast<std::int64_t>(s.inode),
                                static_cast<std::int64_t>(s.size),
                                s.modified.tv_sec,
                                s.modified.tv_nsec,
                                s.changed.tv_sec,
                                s.changed.tv_nsec};
  return fnv(h, parts, sizeof parts);
}

std::uint64_t add_absent(std::uint64_t h) {
  const std::int64_t none = 0;
  return fnv(h, &none, sizeof none);
}

// Word bytes: ASCII letters and digits and every byte of a character beyond ASCII. A needle
// found in a text is cut by the same bytes as the text around it, as both are lower-cased the
// same way and a separator is never part of a longer character.
bool word_byte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Calls `add` with each word of the text; false as soon as one is too long to index.
template <class Add>
bool each_word(std::string_view text, Add&& add) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && !word_byte(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < n && word_byte(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) break;
    if (i - start > kLongestWord) return false;
    add(text.substr(start, i - start));
  }
  return true;
}

void put_number(std::string& out, std::uint32_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

bool get_number(std::string_view& in, std::uint32_t& v) {
  v = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// A list of entries, rising: the first as it is, then each one's distance from the one before, less one.
void encode_list(const std::vector<std::uint32_t>& entries, std::string& out) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    put_number(out, i == 0 ? entries[0] : entries[i] - entries[i - 1] - 1);
}

bool decode_list(std::string_view in, std::uint32_t limit, std::vector<std::uint32_t>& out) {
  out.clear();
  std::uint64_t next = 0;
  while (!in.empty()) {
    std::uint32_t v = 0;
    if (!get_number(in, v)) return false;
    next += v;
    if (next >= limit) return false;
    out.push_back(static_cast<std::uint32_t>(next));
    ++next;
  }
  return true;
}

template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
bool take(std::string_view& in, T& value) {
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return true;
}

bool take_text(std::string_view& in, std::string& s) {
  std::uint32_t n = 0;
  if (!take(in, n) || in.size() < n) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

bool read_at(int fd, char* to, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, to, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The checksum of the file from `from` to its end, read a part at a time.
std::optional<std::uint64_t> checksum_from(int fd, std::uint64_t from, std::uint64_t end) {
  std::string part(1 << 20, '\0');
  std::uint64_t h = kFnvStart;
  for (std::uint64_t at = from; at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), end - at));
    if (!read_at(fd, part.data(), n, at)) return std::nullopt;
    h = fnv(h, part.data(), n);
    at += n;
  }
  return h;
}

// One session's files as read for the index: the stamp of what was read and its words.
struct SessionRead {
  std::uint64_t stamp = kFnvStart;
  bool settled = true;
  bool indexable = true;
  bool watched = true;
  std::vector<std::string> lowered;
  std::vector<std::string_view> words;  // into lowered, as they come
};

void read_file_words(int dir, const fs::path& folder, const std::string& name, Clock::wall_point settled_before,
                     SessionRead& out) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) || st.st_nlink != 1)
    out.watched = false;
  const auto file = read_folder_file(dir, folder, name);
  if (file) {
    st = file->st;
  } else if (::fstatat(dir, name.c_str(), &st, 0) != 0) {
    out.indexable = false;
    return;
  }
  const FileStamp stamp = FileStamp::of(st);
  out.stamp = add_stamp(out.stamp, stamp);
  if (!(changed_at(stamp) < settled_before)) out.settled = false;
  // A file that cannot be read, or is not UTF-8, holds nothing for the search.
  if (!file) return;
  std::string lowered;
  if (!lower_into(file->bytes, lowered)) return;
  out.lowered.push_back(std::move(lowered));
}

SessionRead read_session(int dir, const fs::path& folder, const Listing::Transcript& t, const Companions& companions,
                         Clock::wall_point settled_before) {
  SessionRead out;
  const std::string& raw = t.raw_stem;
  out.lowered.push_back(lower(parse_title_from_stem(t.stem)));
  read_file_words(dir, folder, raw + ".md", settled_before, out);
  for (const auto& [present, suffix] :
       {std::pair{companions.upgrade, "_upgrade.md"}, {companions.summary, "_summary.md"}}) {
    if (present)
      read_file_words(dir, folder, raw + suffix, settled_before, out);
    else
      out.stamp = add_absent(out.stamp);
  }
  if (!out.indexable || !out.settled) return out;
  for (const auto& text : out.lowered) {
    if (!each_word(text, [&](std::string_view w) { out.words.push_back(w); })) {
      out.indexable = false;
      return out;
    }
  }
  return out;
}

}  // namespace

namespace {

// The stamp of the file a name leads to; `watched` goes false for a link or a file of several names.
bool stamp_of(int dir, const std::string& name, struct stat& st, bool* watched) {
  if (!watched) return ::fstatat(dir, name.c_str(), &st, 0) == 0;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    *watched = false;
    return ::fstatat(dir, name.c_str(), &st, 0) == 0;
  }
  if (st.st_nlink != 1) *watched = false;
  return true;
}

}  // namespace

std::optional<std::uint64_t> session_stamp(int dir, std::string_view raw_stem, const Companions& companions,
                                           bool* watched) {
  std::uint64_t h = kFnvStart;
  const std::string raw(raw_stem);
  struct stat st {};
  if (!stamp_of(dir, raw + ".md", st, watched)) return std::nullopt;
  h = add_stamp(h, FileStamp::of(st));
  for (const auto& [present, suffix] :
       {std::pair{companions.upgrade, "_upgrade.md"}, {companions.summary, "_summary.md"}}) {
    if (!present) {
      h = add_absent(h);
      continue;
    }
    if (!stamp_of(dir, raw + suffix, st, watched)) return std::nullopt;
    h = add_stamp(h, FileStamp::of(st));
  }
  return h;
}

std::uint8_t seen_with(const Companions& companions) {
  return static_cast<std::uint8_t>(1 | (companions.upgrade ? 2 : 0) | (companions.summary ? 4 : 0));
}

fs::path word_index_path(const fs::path& cache_dir, const fs::path& folder) {
  return fs::path(index_path(cache_dir, folder)).replace_extension(".words");
}

namespace {

// The build's own sessions: each word's entries, rising as the sessions are added in entry
// order, kept encoded (most are a byte each) as a large library's would not fit otherwise.
struct FreshLists {
  struct List {
    std::string bytes;
    std::uint32_t last = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, List, Hash, std::equal_to<>> lists;
  void add(const SessionRead& read, std::uint32_t entry) {
    for (const std::string_view w : read.words) {
      auto it = lists.find(w);
      if (it == lists.end()) it = lists.emplace(std::string(w), List{}).first;
      List& l = it->second;
      if (!l.bytes.empty() && l.last == entry) continue;  // this session's already
      put_number(l.bytes, l.bytes.empty() ? entry : entry - l.last - 1);
      l.last = entry;
    }
  }
};

}  // namespace

// What a build puts together before it is written: the sessions in entry order, and the
// vocabulary with each word's list, added in the words' order.
struct WordIndexParts {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;  // stem, stamp
  std::string words;
  std::string table;
  std::string lists;
  std::uint32_t word_count = 0;

  void add_word(std::string_view word, const std::vector<std::uint32_t>& list) {
    put(table, static_cast<std::uint32_t>(words.size()));
    put(table, static_cast<std::uint32_t>(word.size()));
    put(table, static_cast<std::uint64_t>(lists.size()));
    const std::size_t before = lists.size();
    encode_list(list, lists);
    put(table, static_cast<std::uint32_t>(lists.size() - before));
    words += word;
    ++word_count;
  }

  std::string encode(std::string_view folder) const {
    std::string body;
    put(body, static_cast<std::uint32_t>(folder.size()));
    body += folder;
    put(body, static_cast<std::uint32_t>(entries.size()));
    for (const auto& [stem, stamp] : entries) {
      put(body, stem);
      put(body, stamp);
    }
    put(body, static_cast<std::uint32_t>(words.size()));
    body += words;
    put(body, word_count);
    body += table;
    const std::uint64_t lists_at = kHead + body.size();
    std::uint64_t sum = fnv(kFnvStart, &lists_at, sizeof lists_at);
    sum = fnv(fnv(sum, body.data(), body.size()), lists.data(), lists.size());
    std::string out(kMagic);
    out.reserve(lists_at + lists.size());
    put(out, sum);
    put(out, lists_at);
    out += body;
    out += lists;
    return out;
  }

  // The sessions of `before` whose files still have their stamps, in their old order so their
  // lists stay rising (renumbered: each old entry's new one, -1 when left out), and the ranks to
  // read. False when stopped.
  bool keep_unchanged(int dir, const Catalogue& catalogue, const WordIndex* before, const std::atomic<bool>& stop,
                      WordIndex::Built& built, std::vector<std::int64_t>& renumbered,
                      std::vector<std::size_t>& to_read) {
    const std::size_t old_size = before ? before->entries_.size() : 0;
    renumbered.assign(old_size, -1);
    std::vector<std::uint8_t> old_seen(old_size, 0);
    built.entry_of_rank.assign(catalogue.size(), WordIndex::kNoEntry);
    for (std::size_t rank = 0; rank < catalogue.size(); ++rank) {
      if (stop) return false;
      const auto& companions = catalogue.entries[rank].companions;
      bool watched = true;
      const auto stamp = session_stamp(dir, catalogue.raw_stem(rank), companions, &watched);
      const auto kept = stamp && before ? before->find(catalogue.raw_stem(rank), *stamp) : std::nullopt;
      if (kept && renumbered[*kept] < 0) {
        renumbered[*kept] = 0;
        old_seen[*kept] = watched ? seen_with(companions) : 0;
        built.entry_of_rank[rank] = *kept;
      } else {
        to_read.push_back(rank);
      }
    }
    for (std::size_t i = 0; i < old_size; ++i) {
      if (renumbered[i] < 0) continue;
      renumbered[i] = static_cast<std::int64_t>(entries.size());
      const auto& e = before->entries_[i];
      entries.emplace_back(e.stem, e.stamp);
      built.seen.push_back(old_seen[i]);
    }
    for (auto& e : built.entry_of_rank)
      if (e != WordIndex::kNoEntry) e = static_cast<std::uint32_t>(renumbered[e]);
    return true;
  }

  enum class Merged { done, stopped, unreadable };

  // Each word's entries: the kept sessions' from the old lists, renumbered (-1: left out), then
  // the new sessions'.
  Merged merge(const WordIndex* before, const std::vector<std::int64_t>& renumbered, FreshLists& fresh,
               const std::atomic<bool>& stop) {
    std::vector<std::string> fresh_words;
    fresh_words.reserve(fresh.lists.size());
    for (const auto& [w, list] : fresh.lists) fresh_words.push_back(w);
    std::sort(fresh_words.begin(), fresh_words.end());
    std::size_t f = 0;
    const std::size_t old_words = before ? before->table_.size() : 0;
    std::vector<std::uint32_t> list, more;
    for (std::size_t o = 0; o < old_words || f < fresh_words.size();) {
      if (stop) return Merged::stopped;
      const std::string_view old_word = o < old_words ? before->word(before->table_[o]) : std::string_view();
      const bool take_old = o < old_words && (f >= fresh_words.size() || old_word <= fresh_words[f]);
      const bool take_fresh = f < fresh_words.size() && (o >= old_words || fresh_words[f] <= old_word);
      list.clear();
      if (take_old) {
        const auto old_list = before->list_of(before->table_[o]);
        if (!old_list) return Merged::unreadable;
        for (const std::uint32_t e : *old_list)
          if (renumbered[e] >= 0) list.push_back(static_cast<std::uint32_t>(renumbered[e]));
      }
      const std::string word = take_old ? std::string(old_word) : fresh_words[f];
      if (take_fresh) {
        decode_list(fresh.lists[fresh_words[f]].bytes, static_cast<std::uint32_t>(entries.size()), more);
        list.insert(list.end(), more.begin(), more.end());
        ++f;
      }
      if (take_old) ++o;
      if (!list.empty()) add_word(word, list);
    }
    return Merged::done;
  }

  std::expected<void, IoError> save(const fs::path& cache_dir, const fs::path& folder) const {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    // Words of the user's sessions: for the user alone, like the sessions themselves.
    ::chmod(cache_dir.c_str(), 0700);
    return files::write_atomic(word_index_path(cache_dir, folder), encode(folder.native()), "words.tmp",
                               files::FileAccess::owner_only);
  }

  static bool decode(std::string_view in, std::uint64_t lists_size, WordIndex& index, std::string& folder) {
    std::uint32_t n = 0;
    if (!take_text(in, folder) || !take(in, n) || n > in.size() / 16) return false;
    index.entries_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto& e = index.entries_[i];
      if (!take(in, e.stem) || !take(in, e.stamp)) return false;
      e.place = i;
    }
    std::size_t slots = 16;
    while (slots < 2 * std::size_t{n}) slots *= 2;
    index.slots_.assign(slots, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::size_t at = static_cast<std::size_t>(index.entries_[i].stem) & (slots - 1);
      while (index.slots_[at] != 0) at = (at + 1) & (slots - 1);
      index.slots_[at] = i + 1;
    }
    std::uint32_t words = 0;
    if (!take_text(in, index.words_) || !take(in, words) || words > in.size() / 20) return false;
    index.table_.resize(words);
    for (auto& w : index.table_) {
      if (!take(in, w.at) || !take(in, w.size) || !take(in, w.list_at) || !take(in, w.list_size)) return false;
      if (std::uint64_t{w.at} + w.size > index.words_.size() || w.list_at + w.list_size > lists_size) return false;
    }
    for (std::size_t i = 1; i < index.table_.size(); ++i)
      if (!(index.word(index.table_[i - 1]) < index.word(index.table_[i]))) return false;
    return in.empty();
  }
};

WordIndex::~WordIndex() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const WordIndex> WordIndex::open(const fs::path& cache_dir, const fs::path& folder) {
  std::shared_ptr<WordIndex> index(new WordIndex());
  index->fd_ = ::open(word_index_path(cache_dir, folder).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (index->fd_ < 0 || ::fstat(index->fd_, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  char head[kHead];
  if (size < kHead || !read_at(index->fd_, head, kHead, 0) || std::string_view(head, kMagic.size()) != kMagic)
    return nullptr;
  std::uint64_t sum = 0, lists_at = 0;
  std::memcpy(&sum, head + 8, 8);
  std::memcpy(&lists_at, head + 16, 8);
  if (lists_at < kHead || lists_at > size || checksum_from(index->fd_, 16, size) != sum) return nullptr;
  std::string body(static_cast<std::size_t>(lists_at - kHead), '\0');
  if (!read_at(index->fd_, body.data(), body.size(), kHead)) return nullptr;
  std::string named;
  if (!WordIndexParts::decode(body, size - lists_at, *index, named) || named != folder.native()) return nullptr;
  index->lists_at_ = lists_at;
  return index;
}

template <class Each>
void WordIndex::each_of_stem(std::uint64_t stem, Each&& each) const {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(stem) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const Entry& e = entries_[slots_[i] - 1];
    if (e.stem == stem) each(e);
  }
}

std::optional<std::uint32_t> WordIndex::find(std::string_view raw_stem, std::uint64_t stamp) const {
  std::optional<std::uint32_t> found;
  each_of_stem(stem_key(raw_stem), [&](const Entry& e) {
    if (e.stamp == stamp && !found) found = e.place;
  });
  return found;
}

std::optional<std::uint32_t> WordIndex::find(std::string_view raw_stem) const {
  std::optional<std::uint32_t> found;
  int count = 0;
  each_of_stem(stem_key(raw_stem), [&](const Entry& e) {
    found = e.place;
    ++count;
  });
  return count == 1 ? found : std::nullopt;
}

std::optional<std::vector<std::uint32_t>> WordIndex::list_of(const Word& w) const {
  std::string bytes(w.list_size, '\0');
  std::vector<std::uint32_t> out;
  if (!read_at(fd_, bytes.data(), bytes.size(), lists_at_ + w.list_at) ||
      !decode_list(bytes, static_cast<std::uint32_t>(entries_.size()), out))
    return std::nullopt;
  return out;
}

bool WordIndex::add_lists(const std::vector<const Word*>& matched, std::vector<std::uint64_t>& bits) const {
  bits.assign((entries_.size() + 63) / 64, 0);
  for (const Word* w : matched) {
    const auto list = list_of(*w);
    if (!list) return false;
    for (const std::uint32_t e : *list) bits[e / 64] |= std::uint64_t{1} << (e % 64);
  }
  return true;
}

Candidates WordIndex::candidates(std::string_view needle) const {
  // The needle's fragments between its separators; one found in a text lies whole inside a
  // word when it is all there is, is a whole word when separators bound it on both sides, and
  // ends or begins a word when bound on one side only.
  std::vector<std::string_view> fragments;
  bool cut = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= needle.size(); ++i) {
    if (i == needle.size() || !word_byte(static_cast<unsigned char>(needle[i]))) {
      fragments.push_back(needle.substr(start, i - start));
      cut = cut || i < needle.size();
      start = i + 1;
    }
  }
  Candidates out;
  for (std::size_t f = 0; f < fragments.size(); ++f) {
    const std::string_view frag = fragments[f];
    if (frag.empty()) continue;
    const bool starts_word = f > 0, ends_word = f + 1 < fragments.size();
    std::vector<const Word*> matched;
    if (starts_word && ends_word) {
      const auto it = std::lower_bound(table_.begin(), table_.end(), frag,
                                       [&](const Word& w, std::string_view k) { return word(w) < k; });
      if (it != table_.end() && word(*it) == frag) matched.push_back(&*it);
    } else if (starts_word) {
      auto it = std::lower_bound(table_.begin(), table_.end(), frag,
                                 [&](const Word& w, std::string_view k) { return word(w) < k; });
      for (; it != table_.end() && word(*it).starts_with(frag); ++it) matched.push_back(&*it);
    } else {
      for (const Word& w : table_) {
        const std::string_view text = word(w);
        if (cut ? text.ends_with(frag) : text.find(frag) != std::string_view::npos) matched.push_back(&w);
      }
    }
    if (matched.size() > kMostWordsPerFragment) continue;
    std::vector<std::uint64_t> bits;
    if (!add_lists(matched, bits)) return Candidates{};
    if (out.all) {
      out.all = false;
      out.bits = std::move(bits);
    } else {
      for (std::size_t i = 0; i < bits.size(); ++i) out.bits[i] &= bits[i];
    }
  }
  return out;
}

std::size_t WordIndex::held_bytes() const {
  return sizeof *this + entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(std::uint32_t) +
         words_.capacity() + table_.capacity() * sizeof(Word);
}

std::expected<WordIndex::Built, IoError> WordIndex::build(const fs::path& cache_dir, const fs::path& folder,
                                                          const Catalogue& catalogue, const WordIndex* before,
                                                          Clock::wall_point settled_before,
                                                          const std::atomic<bool>& stop) {
  const OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("cannot open {}", folder.string())));
  Built built;
  WordIndexParts parts;
  std::vector<std::int64_t> renumbered;
  std::vector<std::size_t> to_read;
  if (!parts.keep_unchanged(dir.fd, catalogue, before, stop, built, renumbered, to_read)) {
    built.stopped = true;
    return built;
  }
  const std::size_t old_size = renumbered.size();
  built.changed = parts.entries.size() != old_size;
  FreshLists fresh;
  for (const std::size_t rank : to_read) {
    if (stop) {
      built.stopped = true;
      return built;
    }
    const SessionRead read =
        read_session(dir.fd, folder, catalogue.transcript(rank), catalogue.entries[rank].companions, settled_before);
    ++built.read;
    if (!read.indexable || !read.settled) continue;
    const auto entry = static_cast<std::uint32_t>(parts.entries.size());
    parts.entries.emplace_back(stem_key(catalogue.raw_stem(rank)), read.stamp);
    built.seen.push_back(read.watched ? seen_with(catalogue.entries[rank].companions) : 0);
    built.entry_of_rank[rank] = entry;
    fresh.add(read, entry);
    built.changed = true;
  }
  built.indexed = parts.entries.size();
  if (!built.changed) return built;
  const auto merged = parts.merge(before, renumbered, fresh, stop);
  if (merged == WordIndexParts::Merged::unreadable)
    return std::unexpected(IoError::from_errno(EIO, "the word index could not be read"));
  built.stopped = merged == WordIndexParts::Merged::stopped;
  if (built.stopped) return built;
  fresh = {};
  TRY(parts.save(cache_dir, folder));
  return built;
}

}  // namespace parlix::sessions

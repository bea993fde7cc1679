/*
 * Turns a session index and a catalogue of names into bytes and back, each kept in its own file
 * per storage folder. Saving runs the fields through Writer, lets sealed put the magic and
 * checksum in front, and writes the result atomically. Loading goes back through opened and
 * Reader, then compares the folder named in the body with the one asked for. Fields carry no tags,
 * so both sides must keep the same order and widths, and a change to either needs a new version
 * byte in the magic.
 */
#include "library/session_index.h"

#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/try.h"
#include "library/session_files.h"

namespace parlix::sessions {
namespace fs = std::filesystem;

namespace {

// The file begins with the magic (whose last byte is the version), then the checksum of the
// rest; the rest is the folder, the count and the entries, every number in the machine's own
// byte order (the cache is this machine's), every text as its length and its bytes.
constexpr std::string_view kMagic = "PLXSIDX\x01";

// FNV-1a: enough to tell a damaged or half-written file, not meant against a forger (the index
// is trusted no further than the stamps of the files it names).
std::uint64_t checksum(std::string_view bytes) {
  // The hash also names the files in index_path and catalogue_path, so another formula would leave
  // files already saved unfound.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

class Writer {
 public:
  // The size of T is the width on disk, so callers name T where a field's own type may vary by
  // platform, as stamp() does.
  template <class T>
  void number(T value) {
    out_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void text(std::string_view s) {
    number(static_cast<std::uint32_t>(s.size()));
    out_ += s;
  }
  void stamp(const FileStamp& s) {
    number<std::uint64_t>(s.device);
    number<std::uint64_t>(s.inode);
    number<std::int64_t>(s.size);
    // Modified before changed, seconds before nanoseconds: Reader::stamp picks the four numbers by
    // position, times[0] to times[3].
    for (const timespec& t : {s.modified, s.changed}) {
      number<std::int64_t>(t.tv_sec);
      number<std::int64_t>(t.tv_nsec);
    }
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Takes fields off the front of a view into the caller's bytes, which must outlive it; texts are
// copied out. After a false the caller gives up, as part of a field may already be consumed.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <class T>
  bool number(T& value) {
    if (in_.size() < sizeof value) return false;
    std::memcpy(&value, in_.data(), sizeof value);
    in_.remove_prefix(sizeof value);
    return true;
  }
  bool text(std::string& s) {
    std::uint32_t n = 0;
    // The length is checked before use: 12 with only 10 bytes left returns false, where substr
    // alone would give a shortened text.
    if (!number(n) || in_.size() < n) return false;
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool stamp(FileStamp& s) {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::int64_t times[4] = {};
    if (!number(device) || !number(inode) || !number(size)) return false;
    for (auto& t : times)
      if (!number(t)) return false;
    s.device = static_cast<dev_t>(device);
    s.inode = static_cast<ino_t>(inode);
    s.size = static_cast<off_t>(size);
    s.modified = {static_cast<time_t>(times[0]), static_cast<long>(times[1])};
    s.changed = {static_cast<time_t>(times[2]), static_cast<long>(times[3])};
    return true;
  }
  bool done() const { return in_.empty(); }
  std::size_t left() const { return in_.size(); }

 private:
  std::string_view in_;
};

// The file's bytes: the magic, the body's checksum and the body.
std::string sealed(std::string_view magic, std::string_view body) {
  const std::uint64_t sum = checksum(body);
  std::string out(magic);
  out.append(reinterpret_cast<const char*>(&sum), sizeof sum);
  out += body;
  return out;
}

// The body of bytes that begin with the magic and whose checksum fits; none otherwise.
std::optional<std::string_view> opened(std::string_view magic, std::string_view bytes) {
  // With the 8-byte magic, fewer than 16 bytes are refused, which keeps the copy and the substr
  // below in range; exactly 16 leave an empty body.
  if (bytes.size() < magic.size() + sizeof(std::uint64_t) || !bytes.starts_with(magic)) return std::nullopt;
  std::uint64_t sum = 0;
  std::memcpy(&sum, bytes.data() + magic.size(), sizeof sum);
  const std::string_view body = bytes.substr(magic.size() + sizeof sum);
  if (checksum(body) != sum) return std::nullopt;
  return body;
}

bool read_entry(Reader& r, SessionIndex::Entry& e) {
  std::uint8_t checklist = 0, upgrade = 0;
  // Reads in the order encode_index writes. Only 0 or 1 passes for the two flag bytes, so a 2
  // refuses the entry and with it the whole index.
  if (!r.text(e.file_name) || !r.stamp(e.stamp) || !r.number(e.facts.duration_seconds) || !r.number(checklist) ||
      !r.text(e.facts.source) || !r.text(e.facts.text) || !r.number(upgrade) || checklist > 1 || upgrade > 1)
    return false;
  e.facts.has_checklist = checklist == 1;
  if (upgrade == 1) {
    SessionIndex::Upgrade u;
    if (!r.stamp(u.stamp) || !r.text(u.preview)) return false;
    e.upgrade = std::move(u);
  }
  return true;
}

}  // namespace

std::string encode_index(const SessionIndex& index) {
  Writer w;
  w.text(index.folder);
  w.number(static_cast<std::uint32_t>(index.entries.size()));
  for (const auto& e : index.entries) {
    w.text(e.file_name);
    w.stamp(e.stamp);
    w.number(e.facts.duration_seconds);
    w.number<std::uint8_t>(e.facts.has_checklist ? 1 : 0);
    w.text(e.facts.source);
    w.text(e.facts.text);
    // Tells read_entry whether a stamp and a preview follow; without an upgrade the entry ends
    // here.
    w.number<std::uint8_t>(e.upgrade ? 1 : 0);
    if (e.upgrade) {
      w.stamp(e.upgrade->stamp);
      w.text(e.upgrade->preview);
    }
  }
  return sealed(kMagic, w.bytes());
}

std::optional<SessionIndex> decode_index(std::string_view bytes) {
  const auto body = opened(kMagic, bytes);
  if (!body) return std::nullopt;
  Reader r(*body);
  SessionIndex index;
  std::uint32_t count = 0;
  if (!r.text(index.folder) || !r.number(count)) return std::nullopt;
  // Each entry takes more than a hundred bytes: a count beyond that is damage, not a reason
  // to reserve gigabytes.
  if (count > r.left() / 64) return std::nullopt;
  index.entries.resize(count);
  for (auto& e : index.entries)
    if (!read_entry(r, e)) return std::nullopt;
  // Bytes left after the last entry mean the count and the body disagree.
  if (!r.done()) return std::nullopt;
  return index;
}

fs::path index_path(const fs::path& cache_dir, const fs::path& folder) {
  return cache_dir / fmt::format("sessions-{:016x}.index", checksum(folder.native()));
}

std::optional<SessionIndex> load_index(const fs::path& cache_dir, const fs::path& folder) {
  auto bytes = files::read_bytes(index_path(cache_dir, folder));
  if (!bytes) return std::nullopt;
  auto index = decode_index(*bytes);
  // The file name holds only a hash of the folder, which two folders may share; the full path in
  // the body tells them apart.
  if (!index || index->folder != folder.native()) return std::nullopt;
  return index;
}

namespace {

std::expected<void, IoError> make_cache_dir(const fs::path& cache_dir) {
  std::error_code ec;
  // A folder that already exists leaves ec clear, so this can run before each save.
  fs::create_directories(cache_dir, ec);
  if (ec) return std::unexpected(IoError{ec, fmt::format("cannot make {}: {}", cache_dir.string(), ec.message())});
  // Previews and names of the user's sessions: for the user alone, like the sessions themselves.
  ::chmod(cache_dir.c_str(), 0700);
  return {};
}

// The magic's last byte is the version, as the index's.
constexpr std::string_view kCatalogueMagic = "PLXSCAT\x01";

fs::path catalogue_path(const fs::path& cache_dir, const fs::path& folder) {
  return cache_dir / fmt::format("sessions-{:016x}.names", checksum(folder.native()));
}

bool read_catalogue_entry(Reader& r, const Catalogue& c, Catalogue::Entry& e) {
  std::int32_t audio = 0;
  std::uint8_t upgrade = 0, summary = 0;
  if (!r.number(e.stem_at) || !r.number(e.started_at) || !r.number(e.stem_size) || !r.number(e.started_size) ||
      !r.number(audio) || !r.number(upgrade) || !r.number(summary))
    return false;
  // Each entry points into the two shared texts by offset and size. With 10 bytes of stems, offset
  // 6 and size 4 pass (10 <= 10), while size 5 refuses the entry.
  const bool inside = std::size_t{e.stem_at} + e.stem_size <= c.stems.size() &&
                      std::size_t{e.started_at} + e.started_size <= c.starts.size();
  // Apart from -1, audio must be a place in kAudioExtensions, so a value past the end of that list
  // is refused.
  if (!inside || audio < -1 || audio >= static_cast<std::int32_t>(session_files::kAudioExtensions.size()) ||
      upgrade > 1 || summary > 1)
    return false;
  e.companions = {audio, upgrade == 1, summary == 1};
  return true;
}

}  // namespace

std::expected<void, IoError> save_index(const fs::path& cache_dir, const SessionIndex& index) {
  TRY(make_cache_dir(cache_dir));
  return files::write_atomic(index_path(cache_dir, index.folder), encode_index(index), "index.tmp");
}

std::string encode_catalogue(std::string_view folder, const FileStamp& stamp, const Catalogue& catalogue) {
  Writer w;
  w.text(folder);
  w.stamp(stamp);
  // Both texts go ahead of the entries because read_catalogue_entry checks offsets against their
  // sizes while it reads.
  w.text(catalogue.stems);
  w.text(catalogue.starts);
  w.number(static_cast<std::uint32_t>(catalogue.entries.size()));
  for (const auto& e : catalogue.entries) {
    w.number(e.stem_at);
    w.number(e.started_at);
    w.number(e.stem_size);
    w.number(e.started_size);
    w.number<std::int32_t>(e.companions.audio);
    w.number<std::uint8_t>(e.companions.upgrade ? 1 : 0);
    w.number<std::uint8_t>(e.companions.summary ? 1 : 0);
  }
  return sealed(kCatalogueMagic, w.bytes());
}

std::optional<SavedCatalogue> decode_catalogue(std::string_view bytes) {
  const auto body = opened(kCatalogueMagic, bytes);
  if (!body) return std::nullopt;
  Reader r(*body);
  SavedCatalogue saved;
  Catalogue& c = saved.catalogue;
  std::uint32_t count = 0;
  if (!r.text(saved.folder) || !r.stamp(saved.stamp) || !r.text(c.stems) || !r.text(c.starts) || !r.number(count))
    return std::nullopt;
  // Bounds the count before the resize, so a damaged one cannot ask for huge memory: with 1600
  // bytes left, at most 100 entries pass.
  if (count > r.left() / 16) return std::nullopt;
  c.entries.resize(count);
  for (auto& e : c.entries)
    if (!read_catalogue_entry(r, c, e)) return std::nullopt;
  if (!r.done()) return std::nullopt;
  // The counts per day are not stored but made anew from the start times, once the offsets of all
  // entries have been checked.
  for (std::size_t rank = 0; rank < c.size(); ++rank) count_day(c.days, day_of(c.started(rank)));
  return saved;
}

std::optional<SavedCatalogue> load_catalogue(const fs::path& cache_dir, const fs::path& folder) {
  auto bytes = files::read_bytes(catalogue_path(cache_dir, folder));
  if (!bytes) return std::nullopt;
  auto saved = decode_catalogue(*bytes);
  // Only the folder is compared here. The saved stamp goes back to the caller, who must match it
  // against the folder's present one before using the names.
  if (!saved || saved->folder != folder.native()) return std::nullopt;
  return saved;
}

std::expected<void, IoError> save_catalogue(const fs::path& cache_dir, const fs::path& folder, const FileStamp& stamp,
                                            const Catalogue& catalogue) {
  TRY(make_cache_dir(cache_dir));
  return files::write_atomic(catalogue_path(cache_dir, folder), encode_catalogue(folder.native(), stamp, catalogue),
                             "names.tmp");
}

}  // namespace parlix::sessions

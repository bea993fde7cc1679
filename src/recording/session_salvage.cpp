#include "recording/session_salvage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/try.h"
#include "library/kept_file.h"
#include "library/piece_lines.h"
#include "library/rename.h"
#include "library/session_files.h"
#include "library/session_id.h"
#include "library/session_listing.h"
#include "media/decode.h"
#include "media/mp3_frames.h"
#include "recording/meeting_recording.h"
#include "recording/owed_pieces.h"
#include "recording/piece_transcriber.h"
#include "speech/audio_import.h"

namespace parlix::recording {
namespace fs = std::filesystem;

namespace {

// Whether the open file does not begin with the front matter's opening marker (a text that
// begins with it counts as having front matter, as every reader takes it so); false when it
// cannot be read, as such a file is left alone. Only the marker is read.
bool lacks_marker(const sessions::OwnedFd& fd) {
  constexpr std::string_view kMarker = "---";
  if (fd.fd < 0) return false;
  char head[kMarker.size()];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(head, got) != kMarker;
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Whether the transcript is still without front matter, or missing.
bool lacks_front_matter(const fs::path& transcript) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(transcript, ec))) return true;
  return lacks_marker(sessions::OwnedFd(::open(transcript.c_str(), kReadFlags)));
}

// The same for a transcript named inside the open folder, but false when it is gone.
bool lacks_front_matter_at(int dir, const std::string& name) {
  return lacks_marker(sessions::OwnedFd(::openat(dir, name.c_str(), kReadFlags)));
}

// A folder's stamp as the record of a finished folder keeps it.
std::string stamp_text(const sessions::FileStamp& s) {
  return fmt::format("{} {} {} {}.{} {}.{}", s.device, s.inode, s.size, s.modified.tv_sec, s.modified.tv_nsec,
                     s.changed.tv_sec, s.changed.tv_nsec);
}

// "<date>_<time>_", what a rename keeps of an id; empty for an id of another form.
std::string date_time_prefix(std::string_view id) {
  const auto parts = sessions::split_session_id(id);
  if (parts.size() < 3) return {};
  return std::string(parts[0]) + "_" + std::string(parts[1]) + "_";
}

// Reads an MP3 file frame by frame, so a long recording is never held whole.
class FrameReader {
 public:
  explicit FrameReader(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }

  // The next whole frame; empty at the end (a frame cut short by the kill is left out). Bytes
  // where no frame header stands (a tag) are skipped.
  std::span<const unsigned char> next() {
    for (;;) {
      if (!fill(4)) return {};
      const auto rest = std::span(buffer_).subspan(at_);
      const std::size_t length = mp3_frames::frame_length(rest);
      if (length == 0) {
        ++at_;
        continue;
      }
      if (!fill(length)) return {};
      const auto frame = std::span(buffer_).subspan(at_, length);
      at_ += length;
      return frame;
    }
  }

 private:
  // At least `wanted` bytes from at_ on; false at the end of the file.
  bool fill(std::size_t wanted) {
    if (buffer_.size() - at_ >= wanted) return true;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(at_));
    at_ = 0;
    while (buffer_.size() < wanted && fd_ >= 0) {
      unsigned char block[65536];
      const ssize_t n = ::read(fd_, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.insert(buffer_.end(), block, block + n);
    }
    return buffer_.size() >= wanted;
  }

  int fd_;
  std::vector<unsigned char> buffer_;
  std::size_t at_ = 0;
};

std::expected<void, IoError> write_file(const fs::path& path, std::span<const unsigned char> bytes) {
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return files::write_atomic(path, text, "mp3.tmp");
}

struct Tail {
  std::vector<Piece> kept;       // in order, each with its copy in the store
  std::optional<IoError> error;  // why the cutting stopped short
};

// The audio of `mp3` from `from` seconds on, cut into pieces of the usual length (the last ends
// at `duration`), each kept in `folder` of the owed-pieces store as soon as it is cut.
Tail cut_tail(const fs::path& mp3, std::uint32_t from, std::uint32_t duration, const fs::path& folder,
              std::string_view language, std::uint32_t first_index) {
  Tail tail;
  FrameReader reader(mp3);
  if (!reader.is_open()) return {{}, IoError::from_errno(errno)};
  const std::uint32_t count = (duration - from + piece_lines::kPieceSeconds - 1) / piece_lines::kPieceSeconds;
  // Named so that reading the store removes it, should a kill leave it.
  const fs::path scratch = folder / "cut.tmp";
  std::vector<unsigned char> piece;
  std::uint32_t done = 0;
  double at = 0;
  auto keep = [&] {
    const std::uint32_t end = std::min(duration, from + (done + 1) * piece_lines::kPieceSeconds);
    Piece made{first_index + done, piece_lines::label(end), scratch, {}};
    ++done;
    if (piece.empty()) return true;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (auto written = write_file(scratch, piece); !written) return (tail.error = written.error()), false;
    auto copies = keep_pieces(folder, language, {made});
    fs::remove(scratch, ec);
    piece.clear();
    if (copies.error) return (tail.error = copies.error), false;
    made.file = copies.files.at(made.index);
    tail.kept.push_back(std::move(made));
    return true;
  };
  for (auto frame = reader.next(); !frame.empty(); frame = reader.next()) {
    const double start = at;
    at += mp3_frames::frame_seconds(frame);
    if (start < from) continue;
    if (done + 1 < count && start >= from + (done + 1) * piece_lines::kPieceSeconds && !keep()) return tail;
    piece.insert(piece.end(), frame.begin(), frame.end());
  }
  if (done < count) (void)keep();
  return tail;
}

// Copies a killed finish kept before their lines were written get them now (each once: the
// salvage may itself be cut short and run again).
std::expected<void, IoError> mark_kept_copies(const fs::path& transcript, const std::vector<Piece>& kept,
                                              std::string_view language, const Clock& clock) {
  const auto text = files::read_text(transcript).value_or("");
  for (const auto& piece : kept) {
    if (text.find(piece_lines::line_start(piece.label)) != std::string::npos) continue;
    TRY(session_files::append_to_markdown(transcript, piece.label, owed_piece_placeholder(language), language, clock));
  }
  return {};
}

// The end of the audio the transcript's lines cover: the last piece's label.
std::uint32_t covered_seconds(const fs::path& transcript) {
  const std::uint32_t estimated = piece_lines::estimated_duration_of(transcript);
  return estimated == 0 ? 0 : estimated - piece_lines::kPieceSeconds;
}

// The audio after the transcript's last line: owed pieces cut from the MP3, else the
// failed-segment marker.
std::expected<void, IoError> mark_tail(const fs::path& storage_folder, const std::string& id, std::uint32_t duration,
                                       std::string_view language, const Clock& clock) {
  const fs::path transcript = storage_folder / (id + ".md");
  const fs::path folder = owed_pieces_folder(storage_folder) / id;
  const auto kept = kept_pieces(folder);
  TRY(mark_kept_copies(transcript, kept, language, clock));
  const std::uint32_t covered = covered_seconds(transcript);
  // The last label is the whole seconds the recording had counted; the decoded length may
  // round a second above it.
  if (duration <= covered + 1) return {};
  std::uint32_t first_index = covered / piece_lines::kPieceSeconds + 1;
  if (!kept.empty()) first_index = std::max(first_index, kept.back().index + 1);
  auto tail = cut_tail(storage_folder / (id + ".mp3"), covered, duration, folder, language, first_index);
  for (const auto& piece : tail.kept)
    TRY(session_files::append_to_markdown(transcript, piece.label, owed_piece_placeholder(language), language, clock));
  if (tail.error) log::line("REC", "Salvage of '{}' could not keep its tail: {}", id, tail.error->message());
  if (!tail.kept.empty() && tail.kept.back().label == piece_lines::label(duration)) return {};
  return session_files::append_to_markdown(transcript, piece_lines::label(duration),
                                           audio_import::chunked_block_failed_placeholder(language), language, clock);
}

// An MP3 with nothing in it and no transcript: a recording killed before its first second
// reached the file, of which there is nothing to keep.
bool is_empty_leftover(const fs::path& storage_folder, const std::string& id) {
  std::error_code ec;
  const fs::path mp3 = storage_folder / (id + ".mp3");
  if (fs::exists(fs::symlink_status(storage_folder / (id + ".md"), ec)) || fs::file_size(mp3, ec) != 0 || ec)
    return false;
  fs::remove(mp3, ec);
  log::line("REC", "Removed the empty audio of '{}'", id);
  return true;
}

}  // namespace

void SalvageScan::Names::add(std::string_view name) {
  spans_.emplace_back(static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size()));
  bytes_ += name;
}

void SalvageScan::Names::sort() {
  const std::string_view all(bytes_);
  std::ranges::sort(spans_, {}, [&](const auto& span) { return all.substr(span.first, span.second); });
}

bool SalvageScan::Names::contains(std::string_view name) const {
  const auto at = std::ranges::lower_bound(
      spans_, name, {}, [&](const auto& span) { return std::string_view(bytes_).substr(span.first, span.second); });
  return at != spans_.end() && std::string_view(bytes_).substr(at->first, at->second) == name;
}

std::vector<std::string_view> SalvageScan::Names::starting_with(std::string_view prefix) const {
  std::vector<std::string_view> found;
  const auto name = [&](const auto& span) { return std::string_view(bytes_).substr(span.first, span.second); };
  for (auto at = std::ranges::lower_bound(spans_, prefix, {}, name);
       at != spans_.end() && name(*at).starts_with(prefix); ++at)
    found.push_back(name(*at));
  return found;
}

std::optional<SalvageScan> SalvageScan::take(const fs::path& folder, Clock::wall_point now) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  SalvageScan scan;
  scan.folder_ = folder;
  // The stamp before the names: a change after it changes the stamp the next start compares.
  if (struct stat st{}; ::fstat(::dirfd(dir.get()), &st) == 0) {
    const auto stamp = sessions::FileStamp::of(st);
    if (sessions::changed_at(stamp) + sessions::kSettleTime < now) scan.settled_stamp_ = stamp_text(stamp);
  }
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.ends_with(".mp3") && name.size() > 4 && sessions::is_regular_entry(folder, *entry))
      scan.audio_.add(name.substr(0, name.size() - 4));
    else if (name.ends_with(".md") && !sessions::is_companion_stem(name.substr(0, name.size() - 3)))
      scan.transcripts_.add(name.substr(0, name.size() - 3));
  }
  scan.audio_.sort();
  scan.transcripts_.sort();
  return scan;
}

std::size_t SalvageScan::rejoin_renamed_audio() {
  std::vector<std::pair<std::string, std::string>> moves;  // from, to
  for (std::size_t i = 0; i < audio_.size(); ++i) {
    const std::string_view id = audio_[i];
    const std::string prefix = date_time_prefix(id);
    if (prefix.empty() || transcripts_.contains(id)) continue;
    std::vector<std::string_view> owners = transcripts_.starting_with(prefix);
    std::erase_if(owners, [&](std::string_view stem) { return audio_.contains(stem); });
    if (owners.size() == 1) moves.emplace_back(id, owners[0]);
  }
  if (moves.empty()) return 0;
  std::size_t moved = 0;
  {
    std::lock_guard ids_guard(sessions::session_ids_lock(folder_));
    for (const auto& [id, to] : moves) {
      if (auto done = sessions::move_no_replace(folder_ / (id + ".mp3"), folder_ / (to + ".mp3")); !done) {
        log::line("REC", "Could not give '{}' its audio back: {}", to, done.error().message());
        continue;
      }
      log::line("REC", "Gave '{}' its audio back from '{}'", to, id);
      ++moved;
    }
  }
  // The names as they are now.
  *this = take(folder_).value_or(SalvageScan{});
  return moved;
}

std::optional<std::vector<std::string>> SalvageScan::unfinished(std::stop_token stop) const {
  std::vector<std::string> ids;
  const sessions::OwnedFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; i < audio_.size(); ++i) {
    if (i % 1024 == 0 && stop.stop_requested()) return std::nullopt;
    const std::string_view id = audio_[i];
    if (!transcripts_.contains(id) || (dir.fd >= 0 && lacks_front_matter_at(dir.fd, std::string(id) + ".md")))
      ids.emplace_back(id);
  }
  return ids;
}

void SalvageScan::note_all_finished(const fs::path& record) const {
  if (!settled_stamp_ || record.empty()) return;
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  if (auto written = files::write_atomic(record, *settled_stamp_ + "\n" + folder_.string(), "tmp"); !written)
    log::line("REC", "Could not note the finished folder in {}: {}", record.string(), written.error().message());
}

bool found_finished_unchanged(const fs::path& record, const fs::path& folder) {
  struct stat st {};
  if (record.empty() || ::stat(folder.c_str(), &st) != 0) return false;
  const auto text = files::read_text(record);
  return text && *text == stamp_text(sessions::FileStamp::of(st)) + "\n" + folder.string();
}

std::vector<std::string> find_unfinished_sessions(const fs::path& storage_folder) {
  auto scan = SalvageScan::take(storage_folder);
  if (!scan) return {};
  return scan->unfinished().value_or(std::vector<std::string>{});
}

std::size_t rejoin_renamed_audio(const fs::path& storage_folder) {
  auto scan = SalvageScan::take(storage_folder);
  return scan ? scan->rejoin_renamed_audio() : 0;
}

MeasureAudio decoded_length() {
  return [](const fs::path& audio) -> std::optional<double> {
    auto seconds = decode::decoded_duration_seconds(audio);
    if (!seconds) return std::nullopt;
    return *seconds;
  };
}

std::vector<SalvagedSession> salvage_sessions(const fs::path& storage_folder, const std::vector<std::string>& ids,
                                              std::string_view language, const MeasureAudio& measure,
                                              const Clock& clock, std::stop_token stop) {
  std::vector<SalvagedSession> done;
  for (const auto& id : ids) {
    if (stop.stop_requested()) break;
    const fs::path transcript = storage_folder / (id + ".md");
    if (!lacks_front_matter(transcript) || is_empty_leftover(storage_folder, id)) continue;
    const auto measured = measure(storage_folder / (id + ".mp3"));
    const bool known = measured && *measured > 0;
    const std::uint32_t duration =
        known ? static_cast<std::uint32_t>(std::lround(*measured)) : piece_lines::estimated_duration_of(transcript);
    // Audio that cannot be decoded has no known tail to mark.
    if (auto marked = known ? mark_tail(storage_folder, id, duration, language, clock) : std::expected<void, IoError>{};
        !marked) {
      log::line("REC", "Salvage of '{}' failed: {}", id, marked.error().message());
      continue;
    }
    if (auto written = session_files::prepend_frontmatter(transcript, duration, std::nullopt, "auto"); !written) {
      log::line("REC", "Salvage of '{}' failed: {}", id, written.error().message());
      continue;
    }
    log::line("REC", "Salvaged unfinished recording '{}' ({}s)", id, duration);
    done.push_back({id, duration});
  }
  return done;
}

}  // namespace parlix::recording

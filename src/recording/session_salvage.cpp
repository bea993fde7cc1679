#include "recording/session_salvage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/try.h"
#include "library/piece_lines.h"
#include "library/rename.h"
#include "library/session_files.h"
#include "library/session_id.h"
#include "media/decode.h"
#include "media/mp3_frames.h"
#include "recording/meeting_recording.h"
#include "recording/owed_pieces.h"
#include "recording/piece_transcriber.h"
#include "speech/audio_import.h"

namespace parlix::recording {
namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether the transcript is still without front matter, or missing (a text that begins with the
// opening marker counts as having one, as every reader takes it so). Only the marker is read:
// every session is asked at each start, and a library holds thousands.
bool lacks_front_matter(const fs::path& transcript) {
  constexpr std::string_view kMarker = "---";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(transcript, ec))) return true;
  auto head = files::read_head(transcript, kMarker.size());
  return head && !head->starts_with(kMarker);
}

// "<date>_<time>_", what a rename keeps of an id; empty for an id of another form.
std::string date_time_prefix(std::string_view id) {
  const auto parts = sessions::split_session_id(id);
  if (parts.size() < 3) return {};
  return std::string(parts[0]) + "_" + std::string(parts[1]) + "_";
}

// The one transcript of that date and time without its MP3; none when there is none or several.
std::optional<std::string> audioless_transcript(const fs::path& folder, const std::string& prefix) {
  std::optional<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto& p = entry.path();
    if (p.extension() != ".md" || sessions::is_companion_stem(p.stem().string()) ||
        !p.filename().string().starts_with(prefix))
      continue;
    const auto id = p.stem().string();
    if (is_file(folder / (id + ".mp3"))) continue;
    if (found) return std::nullopt;
    found = id;
  }
  return found;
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

std::vector<std::string> find_unfinished_sessions(const fs::path& storage_folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(storage_folder, ec)) {
    std::error_code kind;
    if (entry.path().extension() != ".mp3" || !entry.is_regular_file(kind)) continue;
    const auto id = entry.path().stem().string();
    if (lacks_front_matter(storage_folder / (id + ".md"))) ids.push_back(id);
  }
  std::ranges::sort(ids);
  return ids;
}

std::size_t rejoin_renamed_audio(const fs::path& storage_folder) {
  std::lock_guard ids_guard(sessions::session_ids_lock(storage_folder));
  std::size_t moved = 0;
  for (const auto& id : find_unfinished_sessions(storage_folder)) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(storage_folder / (id + ".md"), ec))) continue;
    const std::string prefix = date_time_prefix(id);
    if (prefix.empty()) continue;
    const auto owner = audioless_transcript(storage_folder, prefix);
    if (!owner) continue;
    if (auto done = sessions::move_no_replace(storage_folder / (id + ".mp3"), storage_folder / (*owner + ".mp3"));
        !done) {
      log::line("REC", "Could not give '{}' its audio back: {}", *owner, done.error().message());
      continue;
    }
    log::line("REC", "Gave '{}' its audio back from '{}'", *owner, id);
    ++moved;
  }
  return moved;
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

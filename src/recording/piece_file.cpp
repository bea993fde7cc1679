/*
 * Turns the stream of samples into one MP3 per piece, either from the frames the session's writer
 * already made or through a writer of its own. The first samples open the file and set frames_ or
 * writer_; when both are null while samples_ is above zero, the piece has failed. finish and
 * discard put the count back to zero, which lets the next write open a new piece. add_last_frames
 * belongs after the session's finalize and before finish, or the last piece lacks its end.
 */
#include "recording/piece_file.h"

#include <fmt/format.h>

#include <system_error>

#include "base/log.h"

namespace parlix::recording {

PieceFile::~PieceFile() {
  discard();
  // Left in place while a piece that outlived its time-out still has its file there.
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove(folder_, ignored);
}

void PieceFile::write(std::span<const float> samples, std::uint32_t index, SampleWriter& session) {
  // Taken before any return, so the frames of a failed piece do not pile up and end in the next
  // one.
  const auto frames = session.take_frames();
  if (samples.empty()) return;
  // Tested before the count grows, so a failed open is not tried again with each batch of the same
  // piece.
  if (samples_ == 0) open(index, session.shares_frames());
  samples_ += samples.size();
  if (frames_) {
    add_frames(frames);
    return;
  }
  if (!writer_) return;
  if (auto written = writer_->write_samples(samples); !written) fail(written.error());
}

void PieceFile::add_last_frames(SampleWriter& session) {
  const auto frames = session.take_frames();
  if (frames_) add_frames(frames);
}

std::optional<std::filesystem::path> PieceFile::finish() {
  samples_ = 0;
  if (!writer_ && !frames_) return std::nullopt;
  // The exchange empties the member first, so no spent writer stays behind, whether finalize
  // succeeds or not.
  auto done =
      frames_ ? std::move(*std::exchange(frames_, nullptr)).finalize() : std::exchange(writer_, nullptr)->finalize();
  if (!done) {
    log::line("CHUNK", "MP3 finalize error: {}", done.error().message);
    error_ = done.error().message;
    remove_file();
    return std::nullopt;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(*done, ec);
  log::line("CHUNK", "Created {} ({} bytes)", done->string(), ec ? 0 : size);
  // The file is the caller's from here; with the path kept, discard or the destructor would delete
  // it.
  path_.clear();
  return *done;
}

void PieceFile::discard() {
  samples_ = 0;
  drop_file();
}

void PieceFile::open(std::uint32_t index, bool from_frames) {
  error_.clear();
  if (folder_.empty()) folder_ = make_own_folder();
  if (folder_.empty()) {
    log::line("CHUNK", "MP3 encoder create error: no piece folder in {}", shared_folder_.string());
    error_ = fmt::format("no piece folder in {}", shared_folder_.string());
    return;
  }
  path_ = folder_ / fmt::format("chunk_{:04}.mp3", index);
  if (from_frames) {
    auto file = encoder::Mp3FrameFile::create(path_);
    if (!file) return failed_to_open(file.error());
    frames_ = std::make_unique<encoder::Mp3FrameFile>(std::move(*file));
    return;
  }
  auto writer = open_(path_, rate_, channels_);
  if (!writer) return failed_to_open(writer.error());
  writer_ = std::move(*writer);
}

void PieceFile::failed_to_open(const encoder::EncoderError& error) {
  log::line("CHUNK", "MP3 encoder create error: {}", error.message);
  error_ = error.message;
  path_.clear();
}

void PieceFile::add_frames(std::span<const unsigned char> frames) {
  if (auto written = frames_->write(frames); !written) fail(written.error());
}

// samples_ stays as it is, and with both writers gone the piece's later batches are only counted.
void PieceFile::fail(const encoder::EncoderError& error) {
  log::line("CHUNK", "MP3 write error: {}", error.message);
  error_ = error.message;
  drop_file();
}

std::filesystem::path PieceFile::make_own_folder() const {
  std::error_code ec;
  std::filesystem::create_directories(shared_folder_, ec);
  const std::string stem = session_id_.empty() ? std::string("recording") : session_id_;
  for (int n = 1; n <= 1000; ++n) {
    auto folder = shared_folder_ / (n == 1 ? stem : fmt::format("{}-{}", stem, n));
    // False without an error means the name is taken, so the next is tried: stem, stem-2, stem-3.
    // A real error ends the search.
    if (std::filesystem::create_directory(folder, ec)) return folder;
    if (ec) break;
  }
  return {};
}

void PieceFile::drop_file() {
  // The writers go before the file, as Windows may refuse to delete one that is still open.
  writer_.reset();
  frames_.reset();
  remove_file();
}

void PieceFile::remove_file() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

}  // namespace parlix::recording

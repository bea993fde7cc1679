#pragma once
// The current piece's MP3, written batch by batch as the samples arrive, so the piece's raw
// audio is never held: 30 s of 48 kHz stereo floats plus what encoding them in one call takes
// (LAME's own copies, the 16-bit and output buffers) come to over 30 MB. When the session's
// writer shares its frames, the piece is the run of the session's frames made while its samples
// came (within a frame or two of them, as LAME holds its look-ahead back), so nothing is encoded
// twice; otherwise the piece is encoded on its own. The file is opened by the piece's first
// sample; after a failure the piece has no file, but its samples still count towards the cut.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media/mp3_frames.h"
#include "recording/meeting_recording.h"

namespace parlix::recording {

class PieceFile {
 public:
  PieceFile(const OpenWriter& open, std::filesystem::path shared_folder, std::string_view session_id,
            std::uint32_t rate, std::uint16_t channels)
      : open_(open),
        shared_folder_(std::move(shared_folder)),
        session_id_(session_id),
        rate_(rate),
        channels_(channels) {}
  PieceFile(const PieceFile&) = delete;
  PieceFile& operator=(const PieceFile&) = delete;
  ~PieceFile();

  // The samples the session's writer has just taken, with the frames it made of them.
  void write(std::span<const float> samples, std::uint32_t index, SampleWriter& session);

  // The session's last frames, made when it was finished: the end of the last piece.
  void add_last_frames(SampleWriter& session);

  std::uint64_t samples() const { return samples_; }
  // Why the last piece has no file.
  const std::string& error() const { return error_; }

  // The finished file, none when a step failed; the next sample starts a new piece.
  std::optional<std::filesystem::path> finish();

  // Drops the piece and its file.
  void discard();

 private:
  void open(std::uint32_t index, bool from_frames);

  void failed_to_open(const encoder::EncoderError& error);

  void add_frames(std::span<const unsigned char> frames);

  void fail(const encoder::EncoderError& error);

  // A folder of this recording's own in the shared one: the last piece of one recording may
  // still be on its way while the next recording writes its first piece of the same number.
  std::filesystem::path make_own_folder() const;

  void drop_file();

  void remove_file();

  const OpenWriter& open_;
  const std::filesystem::path shared_folder_;
  const std::string session_id_;
  std::filesystem::path folder_;  // this recording's, made with its first piece
  const std::uint32_t rate_;
  const std::uint16_t channels_;
  std::unique_ptr<SampleWriter> writer_;           // a piece encoded on its own
  std::unique_ptr<encoder::Mp3FrameFile> frames_;  // or one of the session's frames
  std::filesystem::path path_;
  std::uint64_t samples_ = 0;
  std::string error_;
};

}  // namespace parlix::recording

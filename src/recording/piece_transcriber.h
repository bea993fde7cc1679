#pragma once
// The pieces of a meeting recording on their way into the transcript. The recording loop hands
// each finished piece file over and goes on reading audio at once; one worker thread sends the
// pieces out one at a time and in order, retrying transient failures as dictation does, so a
// slow vendor makes files wait in the pieces' folder, never audio in memory. Every piece ends
// up at its place in the transcript: its text, or the failed-segment marker when no text could
// be had, so an upgrade can fill it later.
//
// When the recording ends, write_owed_markers() keeps a copy of every piece still owed in the
// owed-pieces folder and puts the still-being-transcribed line for it at its place, so the
// transcript is whole at once; the worker then goes on in the background and replaces each such
// line with the text as it arrives (or with the failed-segment marker when none can be had),
// until run_out() sees the queue empty or the shutdown. What the shutdown cut off, or what
// failed for a reason that may pass (the network, the vendor, the key), is finished later from
// the kept copies (finish_kept_pieces).
//
// Every write of a marker's text happens under sessions::session_ids_lock, on the session's
// transcript as it is named at that moment, so a rename meanwhile never splits the transcript.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io_error.h"
#include "platform/app_handle.h"
#include "recording/owed_pieces.h"
#include "speech/transcription.h"
#include "speech/vendor_config.h"

namespace parlix::recording {

// Tries of one piece, and the back-off before each retry (800 ms doubling).
inline constexpr std::uint32_t kPieceAttempts = 4;

// The line text of a piece whose text is still owed, in the recording's language.
std::string_view owed_piece_placeholder(std::string_view language);

struct PieceText {
  std::uint32_t index = 0;
  std::string label;
  std::string text;
};

struct PieceTranscriberSetup {
  transcription::VendorConfig endpoint;
  std::string language;
  std::vector<std::string> dictionary;
  std::filesystem::path transcript;
  std::shared_ptr<platform::AppHandle> app;
  Clock* clock = nullptr;  // the transcript heading's time and the back-off sleeps
  std::chrono::milliseconds piece_timeout{120000};
  // One transcription try; the shared client's by default.
  std::function<std::expected<std::string, transcription::TranscribeError>(const std::filesystem::path&,
                                                                           std::stop_token)>
      transcribe;
};

class PieceTranscriber {
 public:
  // What the recording is told while it runs (both called on the worker thread).
  struct Listener {
    std::function<void(const PieceText&)> transcribed;
    // The transcript could not be written (the recording should end).
    std::function<void(const IoError&)> write_failed;
  };

  PieceTranscriber(PieceTranscriberSetup setup, Listener listener);
  // The worker over pieces an earlier run kept, whose markers are already in the transcript;
  // it ends once they are done (or at run_out's stop).
  static std::unique_ptr<PieceTranscriber> for_kept(PieceTranscriberSetup setup, std::vector<Piece> pieces);
  // Stops the worker (cancelling its request) and waits for it.
  ~PieceTranscriber();
  PieceTranscriber(const PieceTranscriber&) = delete;
  PieceTranscriber& operator=(const PieceTranscriber&) = delete;

  void push(Piece piece);
  // Waits until every piece pushed so far is in the transcript; false when the time ran out.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Pieces pushed and not yet written.
  std::size_t owed() const;

  // The recording is over: the listener is no longer called, every piece still owed is kept in
  // the owed-pieces folder and gets a marker line at its place now; the worker replaces the
  // markers as texts arrive. Returns the first transcript write failure, if any (a piece that
  // could not be kept is reported as a transcription error).
  std::expected<void, IoError> write_owed_markers();
  // Runs f on the transcript while no piece is being written; f may move the transcript and
  // gives its new path (or the same one).
  void with_transcript(const std::function<std::filesystem::path(const std::filesystem::path&)>& f);
  // No more pieces come: the worker ends once the queue is empty.
  void finish();
  // finish(), then waits until the worker has ended, or `stop` ends it at once (the request
  // in flight is cancelled; markers stay for what is still owed).
  void run_out(std::stop_token stop);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread worker_;
};

// What the pieces kept by earlier runs are finished with at start.
struct KeptPiecesSetup {
  std::filesystem::path storage_folder;
  transcription::VendorConfig endpoint;
  std::vector<std::string> dictionary;
  std::string language;  // for a session whose kept language is unknown
  std::shared_ptr<platform::AppHandle> app;
  Clock* clock = nullptr;
  std::chrono::milliseconds piece_timeout{120000};
};

// Transcribes the kept pieces of the sessions find_kept_sessions lists, one at a time with the retries of a
// recording's pieces, and puts each text in place of its marker in the session's transcript
// under its current id. A session that is gone has its pieces removed unsent; a stop leaves
// what is left for the next start.
void finish_kept_pieces(const KeptPiecesSetup& setup, const std::vector<std::string>& ids, std::stop_token stop);

}  // namespace parlix::recording

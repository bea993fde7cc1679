#pragma once
// One meeting recording, from capture start to the finished session, on a thread of its own:
// the audio goes into the session's MP3 as it arrives and is cut every 30 seconds into a piece
// that is transcribed and appended, in time order, to the session's Markdown transcript. When
// the loop ends (stop flag, end of audio or the two-hour cap) the same thread transcribes the
// last piece, finishes the MP3, writes the front matter and gives the session its title. A
// crash anywhere is salvaged: the front matter is written with an estimated duration and the
// page is told the session is partial.
//
// The thread holds no lock of the recording state while it runs; it sees the state only
// through the shared flags and cells of RecordingJob.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "library/piece_lines.h"
#include "library/session_id_claims.h"
#include "media/encoder.h"
#include "platform/app_handle.h"
#include "platform/cue_player.h"
#include "speech/vendor_config.h"

namespace parlix::recording {

inline constexpr std::uint32_t kChunkSeconds = piece_lines::kPieceSeconds;
inline constexpr std::uint32_t kCapSeconds = 7200;
inline constexpr std::uint32_t kCapPromptSeconds = 299;  // more than this unanswered: auto-stop
inline constexpr auto kBatchWait = std::chrono::milliseconds(200);
inline constexpr auto kChunkTimeout = std::chrono::seconds(120);
// How long the end of a recording waits for pieces still being transcribed before it finishes
// the session without them (their texts then follow in the background).
inline constexpr auto kFinishWait = std::chrono::seconds(5);

// A value shared between threads, each access under its own lock.
template <class T>
class SharedCell {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using Flag = std::shared_ptr<std::atomic<bool>>;

// The checklist chosen on the page for one recording; the page may change the contents while
// it runs, and the recording keeps the cells until its front matter is written.
struct ChecklistCells {
  std::shared_ptr<SharedCell<std::vector<std::string>>> items =
      std::make_shared<SharedCell<std::vector<std::string>>>();
  std::shared_ptr<SharedCell<std::string>> name = std::make_shared<SharedCell<std::string>>();
};

struct ChunkResult {
  std::string label;  // "MM:SS" at the end of the piece
  std::string text;
  bool operator==(const ChunkResult&) const = default;
};

// Where the samples of a recording go: the session's MP3, and each piece's MP3.
class SampleWriter {
 public:
  virtual ~SampleWriter() = default;
  virtual std::expected<void, encoder::EncoderError> write_samples(std::span<const float> samples) = 0;
  // Finishes the file and gives its path; the writer is spent afterwards.
  virtual std::expected<std::filesystem::path, encoder::EncoderError> finalize() = 0;
  // True when each frame the writer makes decodes without the ones before it, so the pieces can
  // be cut from its stream instead of being encoded again.
  virtual bool shares_frames() const { return false; }
  // The whole frames made since the last call (also by finalize), when it shares them.
  virtual std::vector<unsigned char> take_frames() { return {}; }
};
using OpenWriter = std::function<std::expected<std::unique_ptr<SampleWriter>, encoder::EncoderError>(
    const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels)>;
// The MP3 encoder of the encoder module, with standalone frames that it shares.
OpenWriter mp3_writer();

using Batch = std::vector<float>;

// The first error of a running capture (the microphone or the sound server went away); none
// while it runs well.
using CaptureFault = std::function<std::optional<std::string>()>;

// A running capture; dropping `keep_alive` stops it.
struct Capture {
  Receiver<Batch> batches;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::shared_ptr<void> keep_alive;
  CaptureFault fault = {};  // may be empty
};
using StartCapture =
    std::function<std::expected<Capture, std::string>(const std::optional<std::string>& device_id, bool system_sound)>;

// How a recording's capture start went, handed from the recording thread to the start command
// that waits for it. While the start waits, it takes a failure over (it answers with it and
// leaves the state as it was); once it stopped waiting, the thread reports the failure itself.
class CaptureStart {
 public:
  enum class State { starting, running, failed };
  struct Outcome {
    State state = State::starting;
    std::string failure;  // when failed
  };

  // The thread, once: the capture runs (no failure) or could not start. Later reports are
  // ignored. True when the waiting start took the failure over.
  bool report(std::optional<std::string> failure);
  // The start: the outcome; `starting` when the time ran out first, and then it waits no more.
  Outcome wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Outcome outcome_;
  bool given_up_ = false;
};

// The running capture of a recording. The recording thread hands it over once it runs and
// stops it when its loop ends; a stop command stops it at once, so nothing played after the
// stop (the stop cue) is recorded, even while the thread waits for a piece's text.
class CaptureSwitch {
 public:
  // The capture now runs; when the switch was already turned off, it stops at once.
  void hold(std::shared_ptr<void> keep_alive);
  // Stops the capture and returns once it has stopped and handed on its last batches; again
  // and from any thread, it does nothing more.
  void stop();

 private:
  std::mutex mutex_;
  std::shared_ptr<void> keep_alive_;
  bool stopped_ = false;
};

// Gives a finished session its title: the session's new id, or the rename's error text.
using RenameSession = std::function<std::expected<std::string, std::string>(
    const std::filesystem::path& folder, const std::string& id, const std::string& title)>;

// Everything the recording thread takes over at start.
struct RecordingJob {
  std::optional<std::string> mic_device_id;
  bool record_system_audio = false;
  std::filesystem::path audio_path;
  std::filesystem::path transcript_path;
  std::string session_id;
  std::string language;
  transcription::VendorConfig transcription;
  transcription::VendorConfig chat;
  std::vector<std::string> dictionary;
  std::shared_ptr<platform::AppHandle> app;
  Flag stop_flag;
  Flag pause_flag;
  Flag cap_continue_flag;
  // True while the two-hour question waits for its answer (may be empty).
  Flag cap_question_pending;
  ChecklistCells checklist;

  Clock* clock = nullptr;  // the transcript heading's time
  StartCapture start_capture;
  OpenWriter open_writer = mp3_writer();
  std::filesystem::path chunk_folder;  // the pieces' temporary folder; each recording has its own in it
  std::chrono::milliseconds chunk_timeout = kChunkTimeout;
  std::chrono::milliseconds finish_wait = kFinishWait;
  // Ends the background work on the texts still owed after the session was finished (quit).
  std::stop_token shutdown;
  // Run when the thread ended the recording itself (the cap, a write failure, a lost
  // microphone, or a capture that failed after its start was answered): puts the recording
  // state back to idle (may be empty).
  std::function<void()> reset_state;
  // Told how the capture start went (may be empty: nobody waits).
  std::shared_ptr<CaptureStart> capture_start;
  // Where the running capture is held (may be empty: the thread keeps it alone).
  std::shared_ptr<CaptureSwitch> capture_switch;
  // Held while the session is live: recorded, or being finished until it has its final id. The
  // user's rename and delete are refused meanwhile (may be null).
  std::shared_ptr<session_files::SessionIdClaims::Claim> live = nullptr;
  // The title's rename, with the session's jobs following it (empty: the files alone move).
  RenameSession rename_session = {};
  // Plays the toggle's start cue (may be null: no cue). With the system sound recorded, the
  // cue is played to its end before the capture starts, so the capture does not hear it;
  // otherwise it starts once the capture runs, and a capture that fails plays none.
  std::shared_ptr<platform::CuePlayer> start_cue;
};

// <system temporary folder>/voice-recorder-chunks
std::filesystem::path default_chunk_folder();

// Credentials of an endpoint: a non-empty key or a non-empty gateway token; the user's own
// endpoint needs only its URL.
bool has_credentials(const transcription::VendorConfig& config);

bool window_is_focused(const platform::AppHandle& app);

// The whole life of the recording thread: capture, loop, finalisation, salvage of a crash.
// Never throws.
void recording_thread_body(RecordingJob job);

// The loop and finalisation over a running capture (exceptions escape to the thread body).
// When a stop ends the loop, `stop_capture` (may be empty) stops the capture, and the batches
// it delivered until then are still written.
// A capture fault ends the recording like a stop, and the page is told with recording-error.
void run_recording(RecordingJob& job, Receiver<Batch>& batches, std::uint32_t rate, std::uint16_t channels,
                   std::function<void()> stop_capture = {}, CaptureFault capture_fault = {});

}  // namespace parlix::recording

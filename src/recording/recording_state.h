#pragma once
// Whether a meeting recording runs, under which session, and which checklist is active; and
// the operations of the recording commands. Every operation holds the state's lock for its
// whole body, except a start over its slow steps; the recording thread never takes it except
// when it resets the state after it ended the recording itself (an auto-stop at the cap, a
// capture that failed after its start was answered).
//
// A start answers once the thread's capture runs, so what is said right after the answer is in
// the recording; a capture that cannot start is the start's error, and the state stays as it
// was. The credential lookup and the wait for the capture run without the lock: meanwhile the
// state answers "not recording", a second start is refused as "Already recording", and a stop,
// a toggle, a forced reset or the shutdown ends the recording that is starting at once (its
// capture never runs on, its thread finishes what it captured); the start then answers as
// stopped and leaves the state idle.
// A stop only raises the thread's stop flag: the thread finishes the session (last piece, MP3,
// front matter, title) on its own afterwards. At shutdown the shell calls stop_and_finish,
// which waits for that work, so quitting never leaves a half-written session.
//
// Where a recording's state lives: whether it runs, its session id and its flags here; the
// flags and the checklist cells are shared with the recording thread as shared_ptrs to atomics
// and locked cells. The writers, the current piece, the elapsed time and the suggested title
// belong to the `Recording` on the recording thread; the piece queue and the transcript's path
// (which a rename changes) to the `PieceTranscriber`, under its own locks; the texts so far to
// the `Recording`, under its results lock, as both threads reach them.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "library/session_id_claims.h"
#include "library/settings_file.h"
#include "platform/app_handle.h"
#include "platform/audio_input.h"
#include "platform/cue_player.h"
#include "platform/system_audio.h"
#include "recording/audio.h"
#include "recording/kept_pieces.h"
#include "recording/meeting_recording.h"

namespace parlix::recording {

// How long a start waits for the capture before it answers anyway; the capture goes on
// starting on the recording thread.
inline constexpr auto kCaptureStartWait = std::chrono::seconds(5);

// What starting a recording needs of the rest of the application.
struct RecordingServices {
  std::shared_ptr<platform::AppHandle> app;
  std::shared_ptr<const settings::SettingsFile> settings;
  StartCapture start_capture;
  Clock* clock = &real_clock();
  // The toggle's cues: with system sound recorded the start cue ends before the capture
  // begins, and the stop cue always plays once the capture has stopped, so a recording of the
  // sound output never holds them. May be null (no cues).
  std::shared_ptr<platform::CuePlayer> cues;
  std::function<std::string()> current_language;  // the dictation language; may be empty
  OpenWriter open_writer = mp3_writer();
  std::filesystem::path chunk_folder = default_chunk_folder();
  std::chrono::milliseconds chunk_timeout = kChunkTimeout;
  // The finished session's title rename, its jobs following (empty: the files alone move).
  RenameSession rename_session = {};
  // Where the pieces earlier recordings kept are finished; told of each recording's folder and
  // session (may be null).
  std::shared_ptr<KeptPieces> kept_pieces = nullptr;
};

// Capture from the given audio facilities (meeting mode: 48 kHz stereo), at the pace `watched`
// asks for (empty: always watched).
StartCapture platform_capture(std::shared_ptr<platform::AudioInput> input,
                              std::shared_ptr<platform::SystemAudio> system, Clock& clock, audio::Watched watched = {});

// One event in a recording thread (its capture started, its end), observable from other threads.
class ThreadDone {
 public:
  void mark();
  bool is_done() const;
  // False when the time ran out first.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool done_ = false;
};

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  static std::shared_ptr<AppState> create(RecordingServices services);

  // Command start_recording: "Already recording", the settings / storage folder error, or why
  // the capture could not start. A start marks the first use of recording and shows the tray's
  // stop item, unless a stop came before it answered.
  std::expected<void, std::string> start_recording();
  // Command toggle_recording: true when a recording was started, false when one was stopped
  // (also the answer of a start that a stop overtook), so the last answer tells whether one runs.
  std::expected<bool, std::string> toggle_recording();
  // Command stop_recording: the stopped session's id ("" when none was set, as for a start still
  // before its session), or "Not recording".
  std::expected<std::string, std::string> stop_recording();
  // "Not currently recording" when idle.
  std::expected<void, std::string> pause_recording();
  std::expected<void, std::string> resume_recording();
  bool is_recording_paused() const;
  bool get_recording_state() const;
  // The running recording's checklist. A recording takes it along when it stops and the next
  // one starts without one, so a set while none runs reaches no recording.
  void set_active_checklist(std::string name, std::vector<std::string> items);
  void force_reset_recording();
  // The user's "continue" to the two-hour question; nothing unless that question is pending.
  void acknowledge_recording_cap();

  // For shutdown: stops a running recording and waits until every recording thread has
  // finished its session (or the time runs out). True when all have finished.
  bool stop_and_finish(std::chrono::milliseconds timeout);

  std::optional<std::string> current_session() const;
  // Whether the session is live: being recorded, or being finished until it has its final id.
  // The user's rename and delete of it are refused meanwhile; callers ask under
  // sessions::session_ids_lock of its folder, under which the recording gives it up.
  bool is_live(std::string_view session_id) const;
  // Whether any session is live; the storage folder is not changed meanwhile.
  bool has_live_session() const;

  const ChecklistCells& checklist() const { return checklist_; }

 private:
  explicit AppState(RecordingServices services);
  enum class StartCue { none, toggle };
  // A start between its mark and its answer.
  struct Starting;
  std::expected<std::shared_ptr<Starting>, std::string> begin_start_locked(StartCue cue);
  // The slow steps, without the lock; true when the recording runs, false when it was ended
  // before the start answered. A start that runs has marked the first use and shown the tray's
  // stop item.
  std::expected<bool, std::string> finish_start(const std::shared_ptr<Starting>& starting);
  // The steps of finish_start: the settings, folder, session id and endpoints made into a job;
  // the recording's thread started (false when the start was ended meanwhile: nothing started).
  struct PreparedJob;
  std::expected<PreparedJob, std::string> prepare_job(const Starting& starting);
  bool launch(Starting& starting, PreparedJob prepared);
  std::expected<bool, std::string> commit_start_locked(Starting& starting, std::expected<void, std::string> outcome);
  std::optional<std::string> stop_locked();
  // Ends the recording that is starting; its session id ("" before it has one).
  std::string stop_starting_locked();
  void reset_after_thread_ended(const std::string& session_id);
  void release_checklist();

  RecordingServices services_;
  mutable std::mutex mutex_;
  Flag stop_flag_;
  Flag pause_flag_;
  Flag cap_continue_flag_;
  Flag cap_question_pending_;
  std::shared_ptr<CaptureSwitch> capture_;
  std::optional<std::string> current_session_;
  std::shared_ptr<ThreadDone> recording_thread_;
  ChecklistCells checklist_;
  bool is_recording_ = false;
  std::shared_ptr<Starting> starting_;
  // Every thread started and not yet seen finished, released or not.
  std::vector<std::shared_ptr<ThreadDone>> threads_;
  // The session id of each recording whose thread has not ended: until its thread has made its
  // files, a start within the same second would otherwise be handed the same id.
  session_files::SessionIdClaims session_ids_;
  // The live sessions (is_live).
  session_files::SessionIdClaims live_;
  std::stop_source shutdown_;
};

}  // namespace parlix::recording

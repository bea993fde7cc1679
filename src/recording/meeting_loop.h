#pragma once
// One meeting recording on its thread, in its phases: the loop that takes the capture's batches
// into the session's MP3 and its pieces (meeting_loop.cpp), and the end that finishes the audio,
// waits for the pieces in work, writes the front matter and the title and tells the page
// (meeting_finish.cpp). Made and run by run_recording; nothing else sees it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/task_pool.h"
#include "library/session_records.h"
#include "recording/meeting_recording.h"
#include "recording/piece_file.h"
#include "recording/piece_transcriber.h"

namespace parlix::recording {

// Cells the loop shares with its title and checklist tasks.
struct TaskCells {
  std::shared_ptr<SharedCell<std::optional<std::string>>> suggested_title =
      std::make_shared<SharedCell<std::optional<std::string>>>();
  std::shared_ptr<SharedCell<std::vector<bool>>> checklist_results = std::make_shared<SharedCell<std::vector<bool>>>();
  std::shared_ptr<SharedCell<std::uint32_t>> request_counter = std::make_shared<SharedCell<std::uint32_t>>();
};

class Recording {
 public:
  Recording(RecordingJob& job, Receiver<Batch>& batches, std::uint32_t rate, std::uint16_t channels,
            std::function<void()> stop_capture, CaptureFault capture_fault)
      : job_(job),
        app_(*job.app),
        batches_(batches),
        stop_capture_(std::move(stop_capture)),
        capture_fault_(std::move(capture_fault)),
        rate_(rate),
        channels_(channels),
        samples_per_second_(std::uint64_t{rate} * channels),
        chunk_size_(samples_per_second_ * kChunkSeconds),
        piece_(job.open_writer, job.chunk_folder, job.session_id, rate, channels) {}

  ~Recording();
  void run();

 private:
  // A recording without its MP3 would go into nothing: it ends before it began. The state is idle
  // before the page hears of it, as the page then asks for the state, and no file is left.
  void fail_to_start(std::string message);
  void loop();
  bool follow_pause();

  // After a stop: the capture is stopped, and what it had delivered by then goes into the MP3
  // and the last piece, so a stop keeps every sample captured before it. Audio of a pause stays
  // out. (The cap ends the recording at the cap itself, so it keeps nothing past it.)
  void stop_capture();
  void drain();

  // Into the MP3 and the current piece; the whole seconds reached, if any.
  std::uint64_t keep(const Batch& batch);

  // False when the cap ends the loop.
  bool process(const Batch& batch);
  bool check_cap();
  void set_question_pending(bool pending);

  // The piece goes to the transcriber as a file; the loop goes on reading audio at once.
  void cut_chunk();
  void push_piece();

  // On the transcriber's thread, in piece order, while the recording runs.
  void transcribed(const PieceText& piece);
  std::vector<ChunkResult> results() const;

  // A write failure ends the recording; the page hears of the first one.
  void fail(std::string message);
  void spawn_title(std::string text);
  void spawn_checklist(std::vector<std::string> items, const std::vector<ChunkResult>& results);

  // The end of the recording, in its steps: the MP3 and the last piece, the pieces in work,
  // the front matter and the title, the page told, then the texts still owed.
  void finalise();
  void discard_empty_session();

  // Finishes the session's MP3 (its last frames end the last piece) and hands the last piece
  // over; the MP3's path.
  std::filesystem::path finish_audio();

  // Pieces still in work get a while; whatever is owed after it follows in the background, with
  // its marker in the transcript now.
  void settle_pieces(std::chrono::steady_clock::time_point deadline);

  // The front matter and the title: `id` and `audio` become the session's final ones.
  void name_session(const std::filesystem::path& mp3, std::chrono::steady_clock::time_point deadline, std::string& id,
                    std::filesystem::path& audio);

  void announce_end(const std::string& id, const std::filesystem::path& audio);

  // The front matter, then the title's rename: the transcript's path afterwards.
  std::filesystem::path named(const std::filesystem::path& transcript, const std::optional<std::string>& title,
                              const std::filesystem::path& mp3, std::string& id, std::filesystem::path& audio);

  static std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline);
  void reset_state();
  void cut_last_chunk();
  std::optional<sessions::ChecklistResult> checklist_result() const;

  // The suggested title, else one asked for now, given up at the deadline.
  std::optional<std::string> final_title(const std::vector<ChunkResult>& texts,
                                         std::chrono::steady_clock::time_point deadline);

  void auto_stop_tail();

  RecordingJob& job_;
  platform::AppHandle& app_;
  Receiver<Batch>& batches_;
  std::function<void()> stop_capture_;
  CaptureFault capture_fault_;
  bool channel_closed_ = false;
  const std::uint32_t rate_;
  const std::uint16_t channels_;
  const std::uint64_t samples_per_second_;
  const std::uint64_t chunk_size_;

  std::unique_ptr<SampleWriter> writer_;
  PieceFile piece_;
  std::uint32_t elapsed_ = 0;
  std::uint64_t remainder_ = 0;
  std::uint64_t total_samples_ = 0;
  std::uint32_t index_ = 0;
  // The last piece, once cut; its text comes back on the transcriber's thread, or never.
  std::atomic<std::uint32_t> final_index_{0};
  std::atomic<bool> final_told_{false};
  mutable std::mutex results_mutex_;
  std::vector<ChunkResult> results_;
  SharedCell<std::optional<std::string>> failure_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<PieceTranscriber> transcriber_;
  bool paused_seen_ = false;
  std::uint32_t cap_time_ = kCapSeconds;
  bool prompt_pending_ = false;
  std::uint32_t prompt_time_ = 0;
  bool auto_stopped_ = false;
  TaskCells cells_;
  std::stop_source stop_tasks_;
  std::unique_ptr<TaskPool> pool_;
};

}  // namespace parlix::recording

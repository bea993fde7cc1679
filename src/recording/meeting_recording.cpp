#include "recording/meeting_recording.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <stop_token>
#include <system_error>

#include "base/files.h"
#include "base/heap.h"
#include "base/languages.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "base/try.h"
#include "library/piece_lines.h"
#include "library/rename.h"
#include "library/session_files.h"
#include "media/mp3_frames.h"
#include "recording/debug_event.h"
#include "recording/piece_transcriber.h"
#include "recording/sounds.h"
#include "speech/checklists.h"
#include "speech/titles.h"
#include "speech/transcription.h"

namespace parlix::recording {
namespace {

// Batches go to LAME in slices of at most 100 ms: LAME, like the encoder's own buffers, keeps
// buffers as large as the largest call, and a batch can hold seconds (the mixer hands on what
// the sources delivered in one go). The bytes are the same however the input is split. The
// frames stand alone, and what LAME made is kept until taken, so the recording's pieces are
// cut from the session's stream: each sample is encoded once.
class Mp3Writer final : public SampleWriter {
 public:
  static std::expected<std::unique_ptr<Mp3Writer>, encoder::EncoderError> create(const std::filesystem::path& path,
                                                                                 std::uint32_t rate,
                                                                                 std::uint16_t channels) {
    auto made = std::unique_ptr<Mp3Writer>(new Mp3Writer(rate, channels));
    auto encoder = TRY(encoder::Mp3Encoder::create(
        path, rate, channels,
        {.standalone_frames = true, .on_bytes = [made = made.get()](std::span<const unsigned char> bytes) {
           made->made_.insert(made->made_.end(), bytes.begin(), bytes.end());
         }}));
    made->encoder_ = std::make_unique<encoder::Mp3Encoder>(std::move(encoder));
    return made;
  }
  std::expected<void, encoder::EncoderError> write_samples(std::span<const float> samples) override {
    while (samples.size() > slice_) {
      TRY(encoder_->write_samples(samples.first(slice_)));
      samples = samples.subspan(slice_);
    }
    return encoder_->write_samples(samples);
  }
  std::expected<std::filesystem::path, encoder::EncoderError> finalize() override {
    const auto encoder = std::move(encoder_);
    return std::move(*encoder).finalize();
  }
  bool shares_frames() const override { return true; }
  std::vector<unsigned char> take_frames() override {
    const std::size_t whole = mp3_frames::whole_frames_length(made_);
    std::vector<unsigned char> frames(made_.begin(), made_.begin() + static_cast<long>(whole));
    made_.erase(made_.begin(), made_.begin() + static_cast<long>(whole));
    return frames;
  }

 private:
  Mp3Writer(std::uint32_t rate, std::uint16_t channels)
      : slice_(std::max<std::size_t>(1, rate / 10) * (channels < 2 ? 1 : 2)) {}

  std::unique_ptr<encoder::Mp3Encoder> encoder_;
  std::size_t slice_;
  std::vector<unsigned char> made_;  // what LAME made since the last take
};

struct Notice {
  std::string_view title;
  std::string_view body;
};

constexpr Notice kAutoStopDutch{
    "Opname gestopt",
    "De opname is na 2 uur automatisch gestopt om credits te sparen. Start een nieuwe opname om door te gaan."};

constexpr languages::Texts<Notice> kAutoStopNotices{
    .nl = kAutoStopDutch,
    .en = {"Recording stopped",
           "Recording was automatically stopped after 2 hours to save credits. Start a new recording to continue."},
    .de = {"Aufnahme gestoppt",
           "Die Aufnahme wurde nach 2 Stunden automatisch gestoppt, um Guthaben zu sparen. Starte eine neue "
           "Aufnahme, um fortzufahren."},
    .fr = {"Enregistrement arrêté",
           "L'enregistrement a été arrêté automatiquement après 2 heures pour économiser des crédits. Démarrez un "
           "nouvel enregistrement pour continuer."},
    .es = kAutoStopDutch,
};

// Cells the loop shares with its title and checklist tasks.
struct TaskCells {
  std::shared_ptr<SharedCell<std::optional<std::string>>> suggested_title =
      std::make_shared<SharedCell<std::optional<std::string>>>();
  std::shared_ptr<SharedCell<std::vector<bool>>> checklist_results = std::make_shared<SharedCell<std::vector<bool>>>();
  std::shared_ptr<SharedCell<std::uint32_t>> request_counter = std::make_shared<SharedCell<std::uint32_t>>();
};

std::string bool_list(const std::vector<bool>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", values[i]);
  return out + "]";
}

// The current piece's MP3, written batch by batch as the samples arrive, so the piece's raw
// audio is never held: 30 s of 48 kHz stereo floats plus what encoding them in one call takes
// (LAME's own copies, the 16-bit and output buffers) come to over 30 MB. When the session's
// writer shares its frames, the piece is the run of the session's frames made while its samples
// came (within a frame or two of them, as LAME holds its look-ahead back), so nothing is encoded
// twice; otherwise the piece is encoded on its own. The file is opened by the piece's first
// sample; after a failure the piece has no file, but its samples still count towards the cut.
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
  ~PieceFile() {
    discard();
    // Left in place while a piece that outlived its time-out still has its file there.
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove(folder_, ignored);
  }

  // The samples the session's writer has just taken, with the frames it made of them.
  void write(std::span<const float> samples, std::uint32_t index, SampleWriter& session) {
    const auto frames = session.take_frames();
    if (samples.empty()) return;
    if (samples_ == 0) open(index, session.shares_frames());
    samples_ += samples.size();
    if (frames_) {
      add_frames(frames);
      return;
    }
    if (!writer_) return;
    if (auto written = writer_->write_samples(samples); !written) fail(written.error());
  }

  // The session's last frames, made when it was finished: the end of the last piece.
  void add_last_frames(SampleWriter& session) {
    const auto frames = session.take_frames();
    if (frames_) add_frames(frames);
  }

  std::uint64_t samples() const { return samples_; }
  // Why the last piece has no file.
  const std::string& error() const { return error_; }

  // The finished file, none when a step failed; the next sample starts a new piece.
  std::optional<std::filesystem::path> finish() {
    samples_ = 0;
    if (!writer_ && !frames_) return std::nullopt;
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
    path_.clear();
    return *done;
  }

  // Drops the piece and its file.
  void discard() {
    samples_ = 0;
    drop_file();
  }

 private:
  void open(std::uint32_t index, bool from_frames) {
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

  void failed_to_open(const encoder::EncoderError& error) {
    log::line("CHUNK", "MP3 encoder create error: {}", error.message);
    error_ = error.message;
    path_.clear();
  }

  void add_frames(std::span<const unsigned char> frames) {
    if (auto written = frames_->write(frames); !written) fail(written.error());
  }

  void fail(const encoder::EncoderError& error) {
    log::line("CHUNK", "MP3 write error: {}", error.message);
    error_ = error.message;
    drop_file();
  }

  // A folder of this recording's own in the shared one: the last piece of one recording may
  // still be on its way while the next recording writes its first piece of the same number.
  std::filesystem::path make_own_folder() const {
    std::error_code ec;
    std::filesystem::create_directories(shared_folder_, ec);
    const std::string stem = session_id_.empty() ? std::string("recording") : session_id_;
    for (int n = 1; n <= 1000; ++n) {
      auto folder = shared_folder_ / (n == 1 ? stem : fmt::format("{}-{}", stem, n));
      if (std::filesystem::create_directory(folder, ec)) return folder;
      if (ec) break;
    }
    return {};
  }

  void drop_file() {
    writer_.reset();
    frames_.reset();
    remove_file();
  }

  void remove_file() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    path_.clear();
  }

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

  ~Recording() {
    // After a crash the pieces already handed over still get their while, so the salvage finds
    // their lines; then shutting the runtime down cancels the tasks still in flight.
    if (transcriber_) {
      transcriber_->finish();
      transcriber_->wait_idle(job_.finish_wait);
    }
    stop_tasks_.request_stop();
    transcriber_.reset();
    pool_.reset();
  }

  void run() {
    auto writer = job_.open_writer(job_.audio_path, rate_, channels_);
    if (!writer) {
      emit_debug(app_, fmt::format("ERROR: MP3 encoder: {}", writer.error().message));
      fail_to_start(fmt::format("MP3 encoder create error: {}", writer.error().message));
      return;
    }
    writer_ = std::move(*writer);
    emit_debug(app_, fmt::format("Recording: {}Hz, {}ch, chunks={}s, MP3", rate_, channels_, kChunkSeconds));
    pool_ = std::make_unique<TaskPool>();
    transcriber_ = std::make_unique<PieceTranscriber>(
        PieceTranscriberSetup{.endpoint = job_.transcription,
                              .language = job_.language,
                              .dictionary = job_.dictionary,
                              .transcript = job_.transcript_path,
                              .app = job_.app,
                              .clock = job_.clock,
                              .piece_timeout = job_.chunk_timeout,
                              .transcribe = {}},
        PieceTranscriber::Listener{
            .transcribed = [this](const PieceText& piece) { transcribed(piece); },
            .write_failed =
                [this](const IoError& error) { fail(fmt::format("Transcript write error: {}", error.message())); }});
    if (job_.stop_flag->load(std::memory_order_acquire))
      log::line("REC", "Stop flag received");
    else
      loop();
    if (auto_stopped_) {
      // The cap ends the recording at the cap: the capture stops now, not once the last piece
      // and the title are worked out.
      stop_capture();
    } else if ((job_.stop_flag->load(std::memory_order_acquire) || failed_) && !channel_closed_) {
      // After a stop or a failure, what the capture delivered until then is still kept.
      drain();
    }
    finalise();
  }

 private:
  // A recording without its MP3 would go into nothing: it ends before it began. The state is idle
  // before the page hears of it, as the page then asks for the state, and no file is left.
  void fail_to_start(std::string message) {
    stop_capture();
    std::error_code ec;
    if (std::filesystem::is_regular_file(job_.audio_path, ec) && std::filesystem::file_size(job_.audio_path, ec) == 0)
      std::filesystem::remove(job_.audio_path, ec);
    reset_state();
    fail(std::move(message));
    app_.emit("recording-complete", nullptr);
    app_.refresh_tray_menu(false);
  }

  void loop() {
    for (;;) {
      auto got = batches_.recv_for(kBatchWait);
      if (got.status == RecvStatus::closed) {
        log::line("REC", "Audio channel disconnected");
        channel_closed_ = true;
        return;
      }
      // The flag as it stands now decides for the batch just taken, so one that comes in as a
      // pause ends is kept, and one that comes in as a pause begins is dropped.
      const bool paused = follow_pause();
      if (got.status == RecvStatus::value && !paused && !process(*got.value)) return;
      if (capture_fault_) {
        if (auto fault = capture_fault_()) fail(fmt::format("Microphone lost: {}", *fault));
      }
      if (failed_) {
        log::line("REC", "Ending the recording: {}", *failure_.get());
        return;
      }
      if (job_.stop_flag->load(std::memory_order_acquire)) {
        log::line("REC", "Stop flag received");
        return;
      }
    }
  }

  bool follow_pause() {
    const bool paused = job_.pause_flag->load(std::memory_order_acquire);
    if (paused && !paused_seen_) {
      log::line("REC", "Entering pause (at {}s)", elapsed_);
      app_.emit("recording-paused", elapsed_);
      paused_seen_ = true;
    } else if (!paused && paused_seen_) {
      log::line("REC", "Resuming from pause");
      app_.emit("recording-resumed", elapsed_);
      paused_seen_ = false;
    }
    return paused;
  }

  // After a stop: the capture is stopped, and what it had delivered by then goes into the MP3
  // and the last piece, so a stop keeps every sample captured before it. Audio of a pause stays
  // out. (The cap ends the recording at the cap itself, so it keeps nothing past it.)
  void stop_capture() {
    if (stop_capture_) std::exchange(stop_capture_, nullptr)();
  }

  void drain() {
    stop_capture();
    std::uint64_t kept = 0;
    for (auto got = batches_.try_recv(); got.status == RecvStatus::value; got = batches_.try_recv()) {
      if (paused_seen_) continue;
      keep(*got.value);
      kept += got.value->size();
      // What was captured before the stop is cut into pieces of the usual length.
      if (piece_.samples() >= chunk_size_) cut_chunk();
    }
    if (kept > 0) log::line("REC", "Kept {} samples captured before the stop", kept);
  }

  // Into the MP3 and the current piece; the whole seconds reached, if any.
  std::uint64_t keep(const Batch& batch) {
    if (total_samples_ == 0) emit_debug(app_, fmt::format("Audio flowing: {} samples/batch", batch.size()));
    total_samples_ += batch.size();
    if (auto written = writer_->write_samples(batch); !written) {
      emit_debug(app_, fmt::format("MP3 write error: {}", written.error().message));
      fail(fmt::format("MP3 write error: {}", written.error().message));
    }
    piece_.write(batch, index_ + 1, *writer_);
    remainder_ += batch.size();
    if (samples_per_second_ == 0 || remainder_ < samples_per_second_) return 0;
    const auto seconds = remainder_ / samples_per_second_;
    elapsed_ += static_cast<std::uint32_t>(seconds);
    remainder_ -= seconds * samples_per_second_;
    return seconds;
  }

  // False when the cap ends the loop.
  bool process(const Batch& batch) {
    if (!batch.empty()) {
      double sum = 0;
      for (float s : batch) sum += double{s} * s;
      app_.emit("mic-level", std::min(std::sqrt(sum / double(batch.size())) * 80.0, 1.0));
    }
    bool go_on = true;
    // Past the cap the batch is still kept: it is in the MP3 and goes into the last piece.
    if (keep(batch) > 0) {
      app_.emit("recording-time", elapsed_);
      go_on = check_cap();
    }
    if (go_on && piece_.samples() >= chunk_size_) cut_chunk();
    return go_on;
  }

  bool check_cap() {
    if (prompt_pending_) {
      if (job_.cap_continue_flag->exchange(false, std::memory_order_acq_rel)) {
        set_question_pending(false);
        app_.emit("recording-cap-dismissed", elapsed_);
        log::line("REC", "Cap: user chose continue (+2h)");
        prompt_pending_ = false;
        cap_time_ = elapsed_ + kCapSeconds;
      } else if (!window_is_focused(app_) ||
                 (elapsed_ > prompt_time_ ? elapsed_ - prompt_time_ : 0) > kCapPromptSeconds) {
        set_question_pending(false);
        log::line("REC", "Cap prompt unanswered/background → auto-stop");
        auto_stopped_ = true;
        return false;
      }
    }
    if (!prompt_pending_ && elapsed_ >= cap_time_) {
      if (!window_is_focused(app_)) {
        log::line("REC", "Cap reached, app background → auto-stop");
        auto_stopped_ = true;
        return false;
      }
      log::line("REC", "Cap reached, app focused → prompting user");
      // Only an answer to this question counts, never one given before it was asked.
      job_.cap_continue_flag->store(false, std::memory_order_release);
      set_question_pending(true);
      app_.emit("recording-cap-prompt", elapsed_);
      prompt_pending_ = true;
      prompt_time_ = elapsed_;
    }
    return true;
  }

  void set_question_pending(bool pending) {
    if (job_.cap_question_pending) job_.cap_question_pending->store(pending, std::memory_order_release);
  }

  // The piece goes to the transcriber as a file; the loop goes on reading audio at once.
  void cut_chunk() {
    ++index_;
    emit_debug(app_, fmt::format("Chunk {} ({}s) → Groq", index_, kChunkSeconds));
    push_piece();
  }

  void push_piece() {
    auto path = piece_.finish();
    if (!path) emit_debug(app_, fmt::format("Chunk {} returned no result", index_));
    transcriber_->push(Piece{index_, piece_lines::label(elapsed_), path.value_or(std::filesystem::path{}),
                             path ? std::string{} : piece_.error()});
  }

  // On the transcriber's thread, in piece order, while the recording runs.
  void transcribed(const PieceText& piece) {
    emit_debug(app_, fmt::format("Chunk {} transcribed: {}...", piece.index, text::first_chars(piece.text, 60)));
    if (piece.index == final_index_.load() && !final_told_.exchange(true)) log::line("REC", "Final chunk result: ok");
    if (piece.index == 1 && has_credentials(job_.chat)) spawn_title(piece.text);
    std::vector<ChunkResult> results;
    {
      std::lock_guard lock(results_mutex_);
      results_.push_back(ChunkResult{piece.label, piece.text});
      results = results_;
    }
    auto items = job_.checklist.items->get();
    if (!items.empty() && has_credentials(job_.chat)) spawn_checklist(std::move(items), results);
  }

  std::vector<ChunkResult> results() const {
    std::lock_guard lock(results_mutex_);
    return results_;
  }

  // A write failure ends the recording; the page hears of the first one.
  void fail(std::string message) {
    bool first = false;
    failure_.update([&](std::optional<std::string>& m) {
      if (m) return;
      m = message;
      first = true;
    });
    if (!first) return;
    log::line("REC", "{}", message);
    app_.emit("recording-error", json::Json(message));
    failed_ = true;
  }

  void spawn_title(std::string text) {
    pool_->spawn([chat = job_.chat, text = std::move(text), cell = cells_.suggested_title, app = job_.app,
                  id = job_.session_id, stop = stop_tasks_.get_token()] {
      auto title = transcription::generate_title(chat, text, stop);
      if (!title || stop.stop_requested()) return;
      cell->set(*title);
      app->emit("session-title-suggested", json::Json{{"id", id}, {"title", *title}});
    });
  }

  void spawn_checklist(std::vector<std::string> items, const std::vector<ChunkResult>& results) {
    std::string transcript;
    for (const auto& r : results) transcript += (transcript.empty() ? "" : " ") + r.text;
    const auto n = cells_.request_counter->update([](std::uint32_t& v) { return ++v; });
    emit_debug(app_, fmt::format("[CL#{}] Checking {} items against {} chars of transcript", n, items.size(),
                                 transcript.size()));
    pool_->spawn([chat = job_.chat, app = job_.app, items = std::move(items), language = job_.language, cells = cells_,
                  n, transcript = std::move(transcript), stop = stop_tasks_.get_token()] {
      auto check = checklists::check_goals(chat, items, transcript, language, stop);
      if (!check) {
        emit_debug(*app, fmt::format("[CL#{}] Error: {}", n, check.error().to_string()));
        return;
      }
      const auto latest = cells.request_counter->get();
      emit_debug(*app, fmt::format("[CL#{}] LLM raw: {} → parsed: {} (latest={})", n, text::debug_quoted(check->answer),
                                   bool_list(check->covered), latest));
      if (n < latest) {
        emit_debug(*app, fmt::format("[CL#{}] Stale — discarding (current={})", n, latest));
        return;
      }
      json::Json list = json::Json::array();
      for (bool b : check->covered) list.push_back(b);
      app->emit("checklist-update", list);
      cells.checklist_results->set(check->covered);
    });
  }

  // The end of the recording, in its steps: the MP3 and the last piece, the pieces in work,
  // the front matter and the title, the page told, then the texts still owed.
  void finalise() {
    set_question_pending(false);
    log::line("REC", "Recording loop ended ({}s, {} total samples, {} chunks so far)", elapsed_, total_samples_,
              results().size());
    if (total_samples_ == 0) return discard_empty_session();
    const auto mp3 = finish_audio();
    const auto deadline = std::chrono::steady_clock::now() + job_.finish_wait;
    settle_pieces(deadline);
    std::string id = job_.session_id;
    std::filesystem::path audio = mp3;
    name_session(mp3, deadline, id, audio);
    announce_end(id, audio);
    if (transcriber_->owed() > 0)
      log::line("REC", "Finishing {} owed chunk(s) in the background", transcriber_->owed());
    transcriber_->run_out(job_.shutdown);
    if (final_index_.load() != 0 && !final_told_.exchange(true)) log::line("REC", "Final chunk result: empty");
  }

  void discard_empty_session() {
    log::line("REC", "0 samples — discarding empty session");
    if (auto done = writer_->finalize()) {
      std::error_code ignored;
      std::filesystem::remove(*done, ignored);
    }
    if (failed_) reset_state();
    if (job_.live) job_.live->release();
    app_.emit("recording-complete", nullptr);
  }

  // Finishes the session's MP3 (its last frames end the last piece) and hands the last piece
  // over; the MP3's path.
  std::filesystem::path finish_audio() {
    log::line("REC", "Finalizing MP3...");
    std::filesystem::path mp3 = job_.audio_path;
    if (auto finished = writer_->finalize()) {
      mp3 = *finished;
      log::line("REC", "MP3 finalized: {}", mp3.string());
    } else {
      // What was written stays readable; the session is still finished and announced.
      log::line("REC", "MP3 finalize error: {}", finished.error().message);
      emit_debug(app_, fmt::format("MP3 finalize error: {}", finished.error().message));
      fail(fmt::format("MP3 finalize error: {}", finished.error().message));
    }
    piece_.add_last_frames(*writer_);
    cut_last_chunk();
    return mp3;
  }

  // Pieces still in work get a while; whatever is owed after it follows in the background, with
  // its marker in the transcript now.
  void settle_pieces(std::chrono::steady_clock::time_point deadline) {
    transcriber_->finish();
    if (!transcriber_->wait_idle(time_left(deadline)))
      log::line("REC", "{} chunk(s) still being transcribed — finishing the session without them",
                transcriber_->owed());
    if (auto marked = transcriber_->write_owed_markers(); !marked)
      fail(fmt::format("Transcript write error: {}", marked.error().message()));
  }

  // The front matter and the title: `id` and `audio` become the session's final ones.
  void name_session(const std::filesystem::path& mp3, std::chrono::steady_clock::time_point deadline, std::string& id,
                    std::filesystem::path& audio) {
    const auto texts = results();
    log::line("REC", "Writing frontmatter to '{}' ({} chunks, {}s)...", job_.session_id, texts.size(), elapsed_);
    const auto title = final_title(texts, deadline);
    transcriber_->with_transcript([&](const std::filesystem::path& transcript) {
      // The user's rename and delete, and the jobs' look-ups, wait on this lock: they find the
      // session live, or finished under its final id.
      const std::filesystem::path folder = transcript.parent_path();
      std::lock_guard ids_guard(sessions::session_ids_lock(folder));
      auto finished = named(transcript, title, mp3, id, audio);
      if (job_.live) job_.live->release();
      return finished;
    });
  }

  void announce_end(const std::string& id, const std::filesystem::path& audio) {
    // A recording the thread ended itself is idle again before the page hears of its end, as
    // the page then asks for the state.
    if (failed_ && !auto_stopped_) reset_state();
    // The page and the tray enter their finalising state with the first event and leave it
    // with the second, so the two come in this order.
    app_.emit("recording-complete", audio.string());
    log::line("REC", "Emitting session-complete for '{}'", id);
    app_.emit("session-complete", json::Json{{"duration_seconds", elapsed_}, {"id", id}, {"source", "recording"}});
    app_.refresh_tray_menu(false);
    if (auto_stopped_) auto_stop_tail();
    log::line("REC", "Session complete: {}", audio.string());
  }

  // The front matter, then the title's rename: the transcript's path afterwards.
  std::filesystem::path named(const std::filesystem::path& transcript, const std::optional<std::string>& title,
                              const std::filesystem::path& mp3, std::string& id, std::filesystem::path& audio) {
    if (auto written = session_files::prepend_frontmatter(transcript, elapsed_, checklist_result(), "auto"); !written) {
      log::line("REC", "Frontmatter write error: {}", written.error().message());
      emit_debug(app_, fmt::format("Save error: {}", written.error().message()));
      fail(fmt::format("Transcript write error: {}", written.error().message()));
    }
    if (!title) return transcript;
    const std::filesystem::path folder = transcript.parent_path();
    auto renamed = job_.rename_session ? job_.rename_session(folder, job_.session_id, *title)
                                       : sessions::rename_session_files(folder, job_.session_id, *title, "auto");
    if (!renamed) {
      log::line("REC", "Auto-title rename failed: {}", renamed.error());
      return transcript;
    }
    log::line("REC", "Auto-title applied: '{}' → '{}'", job_.session_id, *renamed);
    id = *renamed;
    audio = mp3.parent_path() / (id + mp3.extension().string());
    return folder / (id + ".md");
  }

  static std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }

  void reset_state() {
    if (job_.reset_state) job_.reset_state();
  }

  void cut_last_chunk() {
    const bool auth = has_credentials(job_.transcription);
    if (piece_.samples() == 0 || !auth) {
      log::line("REC", "Skipping final chunk (buffer={}, has_auth={})", piece_.samples(), auth);
      piece_.discard();
      return;
    }
    ++index_;
    final_index_ = index_;
    log::line("REC", "Final chunk {} ({}s) → transcribe", index_,
              samples_per_second_ ? piece_.samples() / samples_per_second_ : 0);
    push_piece();
  }

  std::optional<sessions::ChecklistResult> checklist_result() const {
    auto items = job_.checklist.items->get();
    auto name = job_.checklist.name->get();
    auto checked = cells_.checklist_results->get();
    if (items.empty() || name.empty()) return std::nullopt;
    sessions::ChecklistResult result{name, {}};
    for (std::size_t i = 0; i < items.size(); ++i) result.items.push_back({items[i], i < checked.size() && checked[i]});
    return result;
  }

  // The suggested title, else one asked for now, given up at the deadline.
  std::optional<std::string> final_title(const std::vector<ChunkResult>& texts,
                                         std::chrono::steady_clock::time_point deadline) {
    if (auto suggested = cells_.suggested_title->get()) return suggested;
    if (texts.empty() || !has_credentials(job_.chat)) return std::nullopt;
    auto asked = std::make_shared<std::stop_source>();
    auto answer = pool_->submit([chat = job_.chat, text = texts.front().text, stop = asked->get_token()] {
      return transcription::generate_title(chat, text, stop);
    });
    if (answer.wait_for(time_left(deadline)) != std::future_status::ready) {
      log::line("REC", "No title in time — keeping the session id");
      asked->request_stop();
      return std::nullopt;
    }
    return answer.get();
  }

  void auto_stop_tail() {
    reset_state();
    app_.emit("recording-auto-stopped", elapsed_);
    const auto& notice = kAutoStopNotices.pick(job_.language, languages::Language::nl);
    app_.notify(notice.title, notice.body);
    log::line("REC", "Auto-stop finalized + state reset");
  }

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

void salvage(const RecordingJob& job, std::string_view message) {
  log::line("REC", "PANIC in recording thread: {}", message);
  if (job.live) job.live->release();
  std::error_code ec;
  if (std::filesystem::exists(job.transcript_path, ec))
    (void)session_files::prepend_frontmatter(
        job.transcript_path, piece_lines::estimated_duration_of(job.transcript_path), std::nullopt, "auto");
  if (!job.app) return;
  job.app->emit("recording-error", json::Json(fmt::format("Internal error: {}", message)));
  job.app->emit("recording-complete", nullptr);
  job.app->refresh_tray_menu(false);
  job.app->emit(
      "session-complete",
      json::Json{{"duration_seconds", 0}, {"id", job.session_id}, {"partial", true}, {"source", "recording"}});
}

}  // namespace

OpenWriter mp3_writer() {
  return [](const std::filesystem::path& path, std::uint32_t rate,
            std::uint16_t channels) -> std::expected<std::unique_ptr<SampleWriter>, encoder::EncoderError> {
    return TRY(Mp3Writer::create(path, rate, channels));
  };
}

std::filesystem::path default_chunk_folder() { return private_temp_folder() / "voice-recorder-chunks"; }

bool has_credentials(const transcription::VendorConfig& config) {
  if (config.custom_endpoint) return !config.base_url.empty();
  return !config.api_key.empty() || (config.gateway_token && !config.gateway_token->empty());
}

bool window_is_focused(const platform::AppHandle& app) { return app.main_window_focused(); }

void run_recording(RecordingJob& job, Receiver<Batch>& batches, std::uint32_t rate, std::uint16_t channels,
                   std::function<void()> stop_capture, CaptureFault capture_fault) {
  Recording(job, batches, rate, channels, std::move(stop_capture), std::move(capture_fault)).run();
}

bool CaptureStart::report(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  if (outcome_.state != State::starting) return false;
  outcome_.state = failure ? State::failed : State::running;
  if (failure) outcome_.failure = std::move(*failure);
  changed_.notify_all();
  return outcome_.state == State::failed && !given_up_;
}

CaptureStart::Outcome CaptureStart::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return outcome_.state != State::starting; })) {
    given_up_ = true;
    return {};
  }
  return outcome_;
}

void CaptureSwitch::hold(std::shared_ptr<void> keep_alive) {
  std::lock_guard lock(mutex_);
  if (stopped_)
    keep_alive.reset();  // under the lock, like a stop
  else
    keep_alive_ = std::move(keep_alive);
}

void CaptureSwitch::stop() {
  // The capture is released under the lock, so a second caller returns only once it is gone.
  std::lock_guard lock(mutex_);
  stopped_ = true;
  keep_alive_.reset();
}

void recording_thread_body(RecordingJob job) {
  const auto capture_switch = job.capture_switch ? job.capture_switch : std::make_shared<CaptureSwitch>();
  try {
    const bool cue_first = job.start_cue && job.record_system_audio;
    if (cue_first) sounds::play_wav_to_end(*job.start_cue, sounds::Sound::toggle);
    auto capture = job.start_capture(job.mic_device_id, job.record_system_audio);
    // Before the start is answered, so the cue comes before anything the answer leads to.
    if (capture && job.start_cue && !cue_first) sounds::play_wav_async(*job.start_cue, sounds::Sound::toggle);
    const bool answered =
        job.capture_start && job.capture_start->report(capture ? std::nullopt : std::optional(capture.error()));
    if (!capture) {
      // The start that waited for this has answered with the failure; otherwise the start was
      // answered as a success, and the page and the state learn of the failure here.
      if (answered) return;
      log::line("REC", "Capture failed to start: {}", capture.error());
      job.app->emit("recording-error", json::Json(capture.error()));
      job.app->refresh_tray_menu(false);
      if (job.reset_state) job.reset_state();
      return;
    }
    capture_switch->hold(std::move(capture->keep_alive));
    run_recording(
        job, capture->batches, capture->sample_rate, capture->channels, [capture_switch] { capture_switch->stop(); },
        capture->fault);
    capture_switch->stop();
  } catch (const std::exception& e) {
    capture_switch->stop();
    salvage(job, e.what());
  } catch (...) {
    capture_switch->stop();
    salvage(job, "unknown panic");
  }
  // A crash before the capture was reported must not leave the start waiting for it.
  if (job.capture_start) (void)job.capture_start->report(std::string("Recording ended before its capture started"));
  // The recording's threads and uploads leave freed blocks in several arenas; the app goes back
  // to idle, so the pages go back to the system.
  heap::release_free_memory();
}

}  // namespace parlix::recording

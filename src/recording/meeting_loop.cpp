/*
 * Runs a recording on its own thread: run() opens the MP3 and starts the task pool and the
 * transcriber, loop() takes batches until a stop, a failure, a closed channel or the cap, and
 * finalise() ends the session. keep() puts a batch into the MP3 and the current piece; a full
 * piece is cut and pushed to the transcriber. Its texts come back through transcribed() on another
 * thread, which starts the title and checklist tasks; these answer through shared cells. Time,
 * pause and cap fields belong to the recording thread, while results_ has a mutex and failed_ is
 * atomic.
 */
#include "recording/meeting_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/text.h"
#include "library/piece_lines.h"
#include "recording/debug_event.h"
#include "speech/checklists.h"
#include "speech/titles.h"

namespace parlix::recording {
namespace {

// For the debug event: {true, false} gives "[true, false]", and no values give "[]".
std::string bool_list(const std::vector<bool>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", values[i]);
  return out + "]";
}

}  // namespace

Recording::~Recording() {
  // After a crash the pieces already handed over still get their while, so the salvage finds
  // their lines; then shutting the runtime down cancels the tasks still in flight.
  if (transcriber_) {
    transcriber_->finish();
    transcriber_->wait_idle(job_.finish_wait);
  }
  stop_tasks_.request_stop();
  // The transcriber goes before the pool, since its listener calls transcribed(), which spawns
  // into pool_. The members' own order of destruction would take pool_ first.
  transcriber_.reset();
  pool_.reset();
}

void Recording::run() {
  auto writer = job_.open_writer(job_.audio_path, rate_, channels_);
  if (!writer) {
    emit_debug(app_, fmt::format("ERROR: MP3 encoder: {}", writer.error().message));
    fail_to_start(fmt::format("MP3 encoder create error: {}", writer.error().message));
    return;
  }
  writer_ = std::move(*writer);
  emit_debug(app_, fmt::format("Recording: {}Hz, {}ch, chunks={}s, MP3", rate_, channels_, kChunkSeconds));
  // Made before the transcriber, whose first text may already need the pool for a title. When the
  // writer fails to open, neither exists, and the destructor has no pieces to wait for.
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
  // A stop given before the loop began skips it, but drain() below still keeps what the capture
  // has delivered.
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

void Recording::fail_to_start(std::string message) {
  stop_capture();
  std::error_code ec;
  // Only an empty file is removed. If its size cannot be read, file_size returns the largest
  // value, not 0, and the file stays.
  if (std::filesystem::is_regular_file(job_.audio_path, ec) && std::filesystem::file_size(job_.audio_path, ec) == 0)
    std::filesystem::remove(job_.audio_path, ec);
  reset_state();
  fail(std::move(message));
  app_.emit("recording-complete", nullptr);
  app_.refresh_tray_menu(false);
}

void Recording::loop() {
  for (;;) {
    // The wait has a limit so that the pause, fault, failure and stop checks below also run while
    // no audio comes in.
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
    // Asked each round, even without a batch, since a lost microphone may simply fall silent.
    if (capture_fault_) {
      if (auto fault = capture_fault_()) fail(fmt::format("Microphone lost: {}", *fault));
    }
    if (failed_) {
      // The dereference holds because fail() fills failure_ before it sets failed_.
      log::line("REC", "Ending the recording: {}", *failure_.get());
      return;
    }
    if (job_.stop_flag->load(std::memory_order_acquire)) {
      log::line("REC", "Stop flag received");
      return;
    }
  }
}

// paused_seen_ is the state the page was last told, so each change sends one event. A pause that
// begins and ends between two calls goes unnoticed.
bool Recording::follow_pause() {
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

void Recording::stop_capture() {
  // The member is emptied before the call, so several ways out can ask for the stop and the
  // callback runs once.
  if (stop_capture_) std::exchange(stop_capture_, nullptr)();
}

void Recording::drain() {
  // First, so that the queue stops growing and the loop below comes to an end.
  stop_capture();
  std::uint64_t kept = 0;
  for (auto got = batches_.try_recv(); got.status == RecvStatus::value; got = batches_.try_recv()) {
    // Batches of a pause are still taken off the queue, or those behind them would not be reached.
    if (paused_seen_) continue;
    keep(*got.value);
    kept += got.value->size();
    // What was captured before the stop is cut into pieces of the usual length.
    if (piece_.samples() >= chunk_size_) cut_chunk();
  }
  if (kept > 0) log::line("REC", "Kept {} samples captured before the stop", kept);
}

std::uint64_t Recording::keep(const Batch& batch) {
  if (total_samples_ == 0) emit_debug(app_, fmt::format("Audio flowing: {} samples/batch", batch.size()));
  total_samples_ += batch.size();
  if (auto written = writer_->write_samples(batch); !written) {
    emit_debug(app_, fmt::format("MP3 write error: {}", written.error().message));
    fail(fmt::format("MP3 write error: {}", written.error().message));
  }
  // The piece carries the number it will get when cut, as index_ goes up only then. It comes after
  // the MP3 write, since a writer that shares its frames has this batch's only after that.
  piece_.write(batch, index_ + 1, *writer_);
  remainder_ += batch.size();
  if (samples_per_second_ == 0 || remainder_ < samples_per_second_) return 0;
  // At 48000 Hz stereo a second is 96000 samples: a remainder of 90000 plus a batch of 200000
  // gives 3 seconds and leaves 2000. Carrying the rest over keeps elapsed_ from drifting.
  const auto seconds = remainder_ / samples_per_second_;
  elapsed_ += static_cast<std::uint32_t>(seconds);
  remainder_ -= seconds * samples_per_second_;
  return seconds;
}

bool Recording::process(const Batch& batch) {
  if (!batch.empty()) {
    double sum = 0;
    for (float s : batch) sum += double{s} * s;
    // The root mean square times 80, held at 1: 0.005 shows as 0.4, and 0.0125 or more as full. An
    // empty batch would divide by zero.
    app_.emit("mic-level", std::min(std::sqrt(sum / double(batch.size())) * 80.0, 1.0));
  }
  bool go_on = true;
  // Past the cap the batch is still kept: it is in the MP3 and goes into the last piece.
  if (keep(batch) > 0) {
    // The cap is looked at only when a new whole second is reached, so its times count recorded
    // audio and stand still during a pause.
    app_.emit("recording-time", elapsed_);
    go_on = check_cap();
  }
  // Batches are not split, so a piece can run over chunk_size_ by part of a batch. After the cap
  // the samples are left for cut_last_chunk().
  if (go_on && piece_.samples() >= chunk_size_) cut_chunk();
  return go_on;
}

bool Recording::check_cap() {
  if (prompt_pending_) {
    // Looked at before the focus and the time limit, so an answer already given wins over both.
    // The exchange uses it up.
    if (job_.cap_continue_flag->exchange(false, std::memory_order_acq_rel)) {
      set_question_pending(false);
      app_.emit("recording-cap-dismissed", elapsed_);
      log::line("REC", "Cap: user chose continue (+2h)");
      prompt_pending_ = false;
      // Counted from the answer, not from the old cap, so the check further down does not ask
      // again at once.
      cap_time_ = elapsed_ + kCapSeconds;
    } else if (!window_is_focused(app_) ||
               (elapsed_ > prompt_time_ ? elapsed_ - prompt_time_ : 0) > kCapPromptSeconds) {
      // Reached when the window has lost the focus, even with time left, or when more than
      // kCapPromptSeconds of recording have passed since the question.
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

void Recording::set_question_pending(bool pending) {
  if (job_.cap_question_pending) job_.cap_question_pending->store(pending, std::memory_order_release);
}

void Recording::cut_chunk() {
  // Counted up before the push, so the first piece is number 1, which transcribed() relies on for
  // the title.
  ++index_;
  emit_debug(app_, fmt::format("Chunk {} ({}s) → Groq", index_, kChunkSeconds));
  push_piece();
}

void Recording::push_piece() {
  auto path = piece_.finish();
  if (!path) emit_debug(app_, fmt::format("Chunk {} returned no result", index_));
  // The label is the time at which the piece was cut, not where it starts. A piece without a file
  // is pushed too, with its error, so that its number is not missing from the sequence.
  transcriber_->push(Piece{index_, piece_lines::label(elapsed_), path.value_or(std::filesystem::path{}),
                           path ? std::string{} : piece_.error()});
}

void Recording::transcribed(const PieceText& piece) {
  emit_debug(app_, fmt::format("Chunk {} transcribed: {}...", piece.index, text::first_chars(piece.text, 60)));
  if (piece.index == final_index_.load() && !final_told_.exchange(true)) log::line("REC", "Final chunk result: ok");
  if (piece.index == 1 && has_credentials(job_.chat)) spawn_title(piece.text);
  std::vector<ChunkResult> results;
  {
    std::lock_guard lock(results_mutex_);
    results_.push_back(ChunkResult{piece.label, piece.text});
    // Copied under the lock, so the checklist's transcript is joined from the copy while results()
    // can read on the recording thread.
    results = results_;
  }
  auto items = job_.checklist.items->get();
  if (!items.empty() && has_credentials(job_.chat)) spawn_checklist(std::move(items), results);
}

std::vector<ChunkResult> Recording::results() const {
  std::lock_guard lock(results_mutex_);
  return results_;
}

void Recording::fail(std::string message) {
  bool first = false;
  // Called from the recording thread and from the transcriber's. The cell settles which message
  // came first, and later ones are dropped.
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

void Recording::spawn_title(std::string text) {
  // The task holds copies and shared pointers, not `this`, so it does not reach into the
  // Recording.
  pool_->spawn([chat = job_.chat, text = std::move(text), cell = cells_.suggested_title, app = job_.app,
                id = job_.session_id, stop = stop_tasks_.get_token()] {
    auto title = transcription::generate_title(chat, text, stop);
    if (!title || stop.stop_requested()) return;
    cell->set(*title);
    app->emit("session-title-suggested", json::Json{{"id", id}, {"title", *title}});
  });
}

void Recording::spawn_checklist(std::vector<std::string> items, const std::vector<ChunkResult>& results) {
  std::string transcript;
  for (const auto& r : results) transcript += (transcript.empty() ? "" : " ") + r.text;
  // Numbers the requests, as a later one can be answered first.
  const auto n = cells_.request_counter->update([](std::uint32_t& v) { return ++v; });
  emit_debug(app_, fmt::format("[CL#{}] Checking {} items against {} chars of transcript", n, items.size(),
                               transcript.size()));
  pool_->spawn([chat = job_.chat, app = job_.app, items = std::move(items), language = job_.language, cells = cells_, n,
                transcript = std::move(transcript), stop = stop_tasks_.get_token()] {
    auto check = checklists::check_goals(chat, items, transcript, language, stop);
    if (!check) {
      emit_debug(*app, fmt::format("[CL#{}] Error: {}", n, check.error().to_string()));
      return;
    }
    const auto latest = cells.request_counter->get();
    emit_debug(*app, fmt::format("[CL#{}] LLM raw: {} → parsed: {} (latest={})", n, text::debug_quoted(check->answer),
                                 bool_list(check->covered), latest));
    // If request 4 has gone out by the time 3 is answered, 3 is dropped, even if 4 then fails; the
    // results before them stay.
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

void Recording::reset_state() {
  if (job_.reset_state) job_.reset_state();
}

}  // namespace parlix::recording

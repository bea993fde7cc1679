/*
 * Ends a recording once its loop is over. finalise() closes the MP3, hands over the last piece,
 * gives pieces and title one shared deadline, writes the front matter, renames the session and
 * tells the page; texts still owed come after that. The id and audio path start as the session's
 * own and change only when the rename succeeds, so the closing events carry the final ones. A
 * write error is reported through fail(), and the steps after it still run.
 */
#include "recording/meeting_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <system_error>

#include "base/languages.h"
#include "base/log.h"
#include "library/rename.h"
#include "library/session_files.h"
#include "recording/debug_event.h"
#include "speech/titles.h"

namespace parlix::recording {
namespace {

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

}  // namespace

void Recording::finalise() {
  // The loop can end while the cap question is still open, for example on a stop, so the flag is
  // cleared here for each way out.
  set_question_pending(false);
  log::line("REC", "Recording loop ended ({}s, {} total samples, {} chunks so far)", elapsed_, total_samples_,
            results().size());
  // Batches that came in during a pause are not counted, so a recording that was paused throughout
  // ends here too.
  if (total_samples_ == 0) return discard_empty_session();
  const auto mp3 = finish_audio();
  // Taken once and passed on: with a finish_wait of 20 s, pieces that need 15 s leave the title
  // request at most 5 s.
  const auto deadline = std::chrono::steady_clock::now() + job_.finish_wait;
  settle_pieces(deadline);
  std::string id = job_.session_id;
  std::filesystem::path audio = mp3;
  name_session(mp3, deadline, id, audio);
  announce_end(id, audio);
  if (transcriber_->owed() > 0) log::line("REC", "Finishing {} owed chunk(s) in the background", transcriber_->owed());
  // Comes after announce_end(), so the page does not wait for the texts still owed.
  transcriber_->run_out(job_.shutdown);
  // final_index_ stays 0 when no last piece was cut. The exchange lets just one side log the
  // outcome, this thread or the transcriber's in transcribed().
  if (final_index_.load() != 0 && !final_told_.exchange(true)) log::line("REC", "Final chunk result: empty");
}

// The writer has to be finalised before its file can be removed, as that closes the file and gives
// its path. The null in the event tells the page that there is no audio.
void Recording::discard_empty_session() {
  log::line("REC", "0 samples — discarding empty session");
  if (auto done = writer_->finalize()) {
    std::error_code ignored;
    std::filesystem::remove(*done, ignored);
  }
  if (failed_) reset_state();
  if (job_.live) job_.live->release();
  app_.emit("recording-complete", nullptr);
}

std::filesystem::path Recording::finish_audio() {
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
  // Finalising flushes the encoder, so its last frames exist only from here on. Cutting the piece
  // before this would lose its end.
  piece_.add_last_frames(*writer_);
  cut_last_chunk();
  return mp3;
}

void Recording::settle_pieces(std::chrono::steady_clock::time_point deadline) {
  // The last piece has been pushed by finish_audio() before this call, so the wait below covers it
  // as well.
  transcriber_->finish();
  if (!transcriber_->wait_idle(time_left(deadline)))
    log::line("REC", "{} chunk(s) still being transcribed — finishing the session without them", transcriber_->owed());
  if (auto marked = transcriber_->write_owed_markers(); !marked)
    fail(fmt::format("Transcript write error: {}", marked.error().message()));
}

void Recording::name_session(const std::filesystem::path& mp3, std::chrono::steady_clock::time_point deadline,
                             std::string& id, std::filesystem::path& audio) {
  const auto texts = results();
  log::line("REC", "Writing frontmatter to '{}' ({} chunks, {}s)...", job_.session_id, texts.size(), elapsed_);
  // Worked out before the locks are taken, since it can wait for an answer until the deadline.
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

void Recording::announce_end(const std::string& id, const std::filesystem::path& audio) {
  // A recording the thread ended itself is idle again before the page hears of its end, as
  // the page then asks for the state.
  if (failed_ && !auto_stopped_) reset_state();
  // The page and the tray enter their finalising state with the first event and leave it
  // with the second, so the two come in this order.
  app_.emit("recording-complete", audio.string());
  log::line("REC", "Emitting session-complete for '{}'", id);
  app_.emit("session-complete", json::Json{{"duration_seconds", elapsed_}, {"id", id}, {"source", "recording"}});
  app_.refresh_tray_menu(false);
  // Does its own reset_state(), after both events. That is why the reset above leaves out
  // auto-stopped recordings: one that also failed is reset once, here.
  if (auto_stopped_) auto_stop_tail();
  log::line("REC", "Session complete: {}", audio.string());
}

std::filesystem::path Recording::named(const std::filesystem::path& transcript, const std::optional<std::string>& title,
                                       const std::filesystem::path& mp3, std::string& id,
                                       std::filesystem::path& audio) {
  // Written while the transcript still has its old path. A failure here does not hold back the
  // rename.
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
    // Logged only, without fail(): the session is complete under its old id, and `id` and `audio`
    // stay as they were.
    log::line("REC", "Auto-title rename failed: {}", renamed.error());
    return transcript;
  }
  log::line("REC", "Auto-title applied: '{}' → '{}'", job_.session_id, *renamed);
  id = *renamed;
  // Put together from the new id, not read back from the rename: "x.mp3" with the id "Plan"
  // becomes "Plan.mp3" in the same folder.
  audio = mp3.parent_path() / (id + mp3.extension().string());
  return folder / (id + ".md");
}

std::chrono::milliseconds Recording::time_left(std::chrono::steady_clock::time_point deadline) {
  // A deadline already past gives 0 instead of a negative wait. The cast cuts off fractions, so
  // 1.9 ms left counts as 1 ms.
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

void Recording::cut_last_chunk() {
  const bool auth = has_credentials(job_.transcription);
  if (piece_.samples() == 0 || !auth) {
    log::line("REC", "Skipping final chunk (buffer={}, has_auth={})", piece_.samples(), auth);
    piece_.discard();
    return;
  }
  ++index_;
  // Set before the push, as transcribed() compares against it on the transcriber's thread and may
  // run as soon as the piece is handed over.
  final_index_ = index_;
  log::line("REC", "Final chunk {} ({}s) → transcribe", index_,
            samples_per_second_ ? piece_.samples() / samples_per_second_ : 0);
  push_piece();
}

std::optional<sessions::ChecklistResult> Recording::checklist_result() const {
  auto items = job_.checklist.items->get();
  auto name = job_.checklist.name->get();
  auto checked = cells_.checklist_results->get();
  if (items.empty() || name.empty()) return std::nullopt;
  sessions::ChecklistResult result{name, {}};
  // Items without a result count as not covered: three items with the results {true} give true,
  // false, false.
  for (std::size_t i = 0; i < items.size(); ++i) result.items.push_back({items[i], i < checked.size() && checked[i]});
  return result;
}

std::optional<std::string> Recording::final_title(const std::vector<ChunkResult>& texts,
                                                  std::chrono::steady_clock::time_point deadline) {
  // A title task that is still running counts as no suggestion, so a second request goes out
  // below.
  if (auto suggested = cells_.suggested_title->get()) return suggested;
  if (texts.empty() || !has_credentials(job_.chat)) return std::nullopt;
  auto asked = std::make_shared<std::stop_source>();
  // The task owns copies of what it uses, because it can outlive this call when the wait below
  // runs out.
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

void Recording::auto_stop_tail() {
  // The state is idle before the page hears of the auto-stop and before the notice invites a new
  // recording.
  reset_state();
  app_.emit("recording-auto-stopped", elapsed_);
  const auto& notice = kAutoStopNotices.pick(job_.language, languages::Language::nl);
  app_.notify(notice.title, notice.body);
  log::line("REC", "Auto-stop finalized + state reset");
}

}  // namespace parlix::recording

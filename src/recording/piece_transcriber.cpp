#include "recording/piece_transcriber.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "base/files.h"
#include "base/languages.h"
#include "base/log.h"
#include "base/text.h"
#include "library/piece_lines.h"
#include "library/rename.h"
#include "library/session_files.h"
#include "library/session_id.h"
#include "recording/debug_event.h"
#include "recording/dictation.h"
#include "speech/audio_import.h"

namespace parlix::recording {
namespace fs = std::filesystem;

namespace {

// The session's transcript as it is named now: the one known, else the one a rename made of it
// (a rename keeps the date and time the id starts with, and the piece's line is in it). None
// once the session is gone. Called under the session ids lock.
std::optional<fs::path> current_transcript(const fs::path& known, std::string_view label) {
  std::error_code ec;
  if (fs::is_regular_file(known, ec)) return known;
  const std::string stem = known.stem().string();
  const auto parts = sessions::split_session_id(stem);
  if (parts.size() < 3) return std::nullopt;
  const std::string prefix = fmt::format("{}_{}_", parts[0], parts[1]);
  for (const auto& entry : fs::directory_iterator(known.parent_path(), ec)) {
    const auto& p = entry.path();
    std::error_code kind;
    if (p.extension() != ".md" || !p.filename().string().starts_with(prefix) ||
        sessions::is_companion_stem(p.stem().string()) || !entry.is_regular_file(kind))
      continue;
    if (auto text = files::read_text(p); text && text->find(piece_lines::line_start(label)) != std::string::npos)
      return p;
  }
  return std::nullopt;
}

}  // namespace

struct PieceTranscriber::State {
  PieceTranscriberSetup setup;

  // Lock order: transcript_mutex, the session ids lock, a file's path lock, mutex.
  std::mutex transcript_mutex;
  fs::path transcript;
  Listener listener;  // cleared once the recording is over

  mutable std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<Piece> queue;
  std::optional<Piece> current;
  bool finished = false;
  bool markers = false;  // owed pieces have their marker lines; texts replace them
  bool ended = false;
  // The owed pieces' kept copies (index -> file) and their folder.
  fs::path kept_folder;
  std::map<std::uint32_t, fs::path> kept;

  std::stop_source stop;

  std::string marker() const { return std::string(audio_import::chunked_block_failed_placeholder(setup.language)); }
  std::string owed_marker() const { return std::string(owed_piece_placeholder(setup.language)); }

  std::expected<std::string, transcription::TranscribeError> transcribe(const Piece& piece, std::stop_token outer);
  void write(const Piece& piece, const std::expected<std::string, transcription::TranscribeError>& outcome);
  void fill(const Piece& piece, const std::expected<std::string, transcription::TranscribeError>& outcome,
            const std::optional<std::string>& text);
  std::expected<void, IoError> replace_marker(const fs::path& path, std::string_view label,
                                              std::optional<std::string_view> text, bool may_have_landed);
  std::expected<void, IoError> mark_failed(const fs::path& path, std::string_view label);
  void report_write_failure(const Piece& piece, const IoError& error, const Listener& told);
  void keep(const std::vector<Piece>& owed);
  void drop_kept(std::uint32_t index);
  void run(std::stop_token stop);
};

std::expected<std::string, transcription::TranscribeError> PieceTranscriber::State::transcribe(const Piece& piece,
                                                                                               std::stop_token outer) {
  using transcription::TranscribeError;
  using transcription::TranscribeErrorKind;
  if (piece.file.empty())
    return std::unexpected(
        TranscribeError::with_message(TranscribeErrorKind::other, fmt::format("piece file: {}", piece.file_error)));
  // The piece as a whole gets the piece time-out, retries included.
  std::stop_source piece_stop;
  std::stop_callback follow(outer, [&] { piece_stop.request_stop(); });
  std::atomic<bool> timed_out{false};
  std::jthread watchdog([&, timeout = setup.piece_timeout](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, done, timeout, [] { return false; }) && !done.stop_requested()) {
      timed_out = true;
      piece_stop.request_stop();
    }
  });
  Clock& clock = setup.clock ? *setup.clock : real_clock();
  std::expected<std::string, TranscribeError> result = std::unexpected(TranscribeError{});
  for (std::uint32_t attempt = 1; attempt <= kPieceAttempts; ++attempt) {
    if (attempt >= 2 && !clock.sleep_for(dictation::backoff_before(attempt), piece_stop.get_token())) break;
    result = setup.transcribe(piece.file, piece_stop.get_token());
    if (result || !transcription::is_transient(result.error()) || piece_stop.stop_requested()) break;
    if (attempt < kPieceAttempts)
      emit_debug(*setup.app, fmt::format("Chunk {} attempt {} failed ({}), retrying", piece.index, attempt,
                                         result.error().to_log_string()));
  }
  watchdog.request_stop();
  if (timed_out)
    return std::unexpected(TranscribeError::with_message(
        TranscribeErrorKind::timeout,
        fmt::format("no answer within {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(setup.piece_timeout).count())));
  return result;
}

std::expected<void, IoError> PieceTranscriber::State::replace_marker(const fs::path& path, std::string_view label,
                                                                     std::optional<std::string_view> text,
                                                                     bool may_have_landed) {
  std::lock_guard guard(files::path_lock(path));
  auto content = files::read_text(path);
  if (!content) return std::unexpected(content.error());
  // The still-being-transcribed line; a transcript an older run finished holds the failed
  // marker in its place.
  std::string old_line = piece_lines::line(label, owed_marker());
  auto at = content->find(old_line);
  if (at == std::string::npos) {
    old_line = piece_lines::line(label, marker());
    at = content->find(old_line);
  }
  if (at == std::string::npos) {
    // The text is in already (an earlier run got this far), or the marker is gone (the file
    // was edited meanwhile): then the text goes at the end.
    if (!text || may_have_landed) return {};
    return session_files::append_to_markdown(path, label, *text, setup.language,
                                             setup.clock ? *setup.clock : real_clock());
  }
  content->replace(at, old_line.size(), text ? piece_lines::line(label, *text) : std::string());
  return files::write_atomic(path, *content, "md.tmp");
}

// No text can be had for the owed piece: its line says so from now on.
std::expected<void, IoError> PieceTranscriber::State::mark_failed(const fs::path& path, std::string_view label) {
  std::lock_guard guard(files::path_lock(path));
  auto content = files::read_text(path);
  if (!content) return std::unexpected(content.error());
  const std::string old_line = piece_lines::line(label, owed_marker());
  const auto at = content->find(old_line);
  if (at == std::string::npos) return {};
  content->replace(at, old_line.size(), piece_lines::line(label, marker()));
  return files::write_atomic(path, *content, "md.tmp");
}

namespace {

// Failures that may pass: the piece is tried again later from its kept copy.
bool may_pass(const transcription::TranscribeError& error) {
  return transcription::is_transient(error) || error.kind == transcription::TranscribeErrorKind::unauthorized;
}

}  // namespace

void PieceTranscriber::State::report_write_failure(const Piece& piece, const IoError& error, const Listener& told) {
  log::line("REC", "Transcript write error: {}", error.message());
  if (told.write_failed) {
    told.write_failed(error);
    return;
  }
  const auto message = fmt::format("Chunk {} ERROR: {}", piece.index, error.message());
  emit_debug(*setup.app, message);
  setup.app->emit("transcription-error", json::Json(message));
}

// An owed piece after the recording ended: its text takes the marker's place in the
// transcript as the session is named now. Its kept copy goes once that is done, or when it
// failed for good (its line then says so) or the session is gone; a failure that may pass, or
// a write failure, leaves it for a later try.
void PieceTranscriber::State::fill(const Piece& piece,
                                   const std::expected<std::string, transcription::TranscribeError>& outcome,
                                   const std::optional<std::string>& text) {
  fs::path copy;
  {
    std::lock_guard lock(mutex);
    if (auto it = kept.find(piece.index); it != kept.end()) copy = it->second;
  }
  std::lock_guard ids_guard(sessions::session_ids_lock(transcript.parent_path()));
  const auto found = current_transcript(transcript, piece.label);
  if (!found) {
    log::line("REC", "Session of chunk {} is gone — dropping its text", piece.index);
    drop_kept(piece.index);
    return;
  }
  transcript = *found;
  if (!outcome) {
    if (!copy.empty() && may_pass(outcome.error())) {
      log::line("REC", "Chunk {} kept for a later try", piece.index);
      return;
    }
    if (auto written = mark_failed(transcript, piece.label); !written) report_write_failure(piece, written.error(), {});
    drop_kept(piece.index);
    return;
  }
  bool may_have_landed = false;
  if (!copy.empty()) {
    may_have_landed = is_landing(copy);
    std::error_code ec;
    const fs::path landing = landing_path(copy);
    if (landing != copy) fs::rename(copy, landing, ec);
    if (!ec) {
      std::lock_guard lock(mutex);
      kept[piece.index] = landing;
    }
  }
  if (auto written = replace_marker(transcript, piece.label, text, may_have_landed); !written) {
    report_write_failure(piece, written.error(), {});
    return;
  }
  drop_kept(piece.index);
}

void PieceTranscriber::State::drop_kept(std::uint32_t index) {
  fs::path copy;
  fs::path folder;
  bool last = false;
  {
    std::lock_guard lock(mutex);
    auto it = kept.find(index);
    if (it == kept.end()) return;
    copy = it->second;
    kept.erase(it);
    folder = kept_folder;
    last = kept.empty();
  }
  std::error_code ignored;
  fs::remove(copy, ignored);
  if (last) remove_emptied_folder(folder);
}

// Copies of the owed pieces' files, made before their markers, so a quit from here on loses
// none of them.
void PieceTranscriber::State::keep(const std::vector<Piece>& owed) {
  std::vector<Piece> with_file;
  for (const auto& piece : owed)
    if (!piece.file.empty()) with_file.push_back(piece);
  if (with_file.empty()) return;
  const fs::path folder = owed_pieces_folder(transcript.parent_path()) / transcript.stem();
  auto copies = keep_pieces(folder, setup.language, with_file);
  if (copies.error) {
    const auto message = fmt::format("Owed chunks could not be kept for the next start: {}", copies.error->message());
    log::line("REC", "{}", message);
    emit_debug(*setup.app, message);
    setup.app->emit("transcription-error", json::Json(message));
  }
  if (copies.files.empty()) return;
  std::lock_guard lock(mutex);
  kept_folder = folder;
  kept = std::move(copies.files);
}

void PieceTranscriber::State::write(const Piece& piece,
                                    const std::expected<std::string, transcription::TranscribeError>& outcome) {
  std::lock_guard transcript_guard(transcript_mutex);
  // Done with before the transcript is free again, so a recording's end never takes it for owed.
  struct Done {
    State& state;
    ~Done() {
      std::lock_guard lock(state.mutex);
      state.current.reset();
    }
  } done{*this};
  bool after_end = false;
  Listener told;
  {
    std::lock_guard lock(mutex);
    after_end = markers;
    told = listener;
  }
  auto& app = *setup.app;
  std::optional<std::string> text;
  if (!outcome) {
    const auto message = fmt::format("Chunk {} ERROR: {}", piece.index, outcome.error().to_log_string());
    emit_debug(app, message);
    app.emit("transcription-error", json::Json(message));
  } else if (!text::trim(*outcome).empty()) {
    text = *outcome;
  }
  // Once the recording is over its texts go to the transcript only: the page's live view may
  // belong to the next recording by now.
  if (after_end) return fill(piece, outcome, text);
  // A silent piece has no line; one without text keeps its place with the marker.
  if (!text && outcome) return;
  if (auto written =
          session_files::append_to_markdown(transcript, piece.label, text ? std::string_view(*text) : marker(),
                                            setup.language, setup.clock ? *setup.clock : real_clock());
      !written) {
    report_write_failure(piece, written.error(), told);
    return;
  }
  if (!text) return;
  app.emit("transcription", json::Json{{"text", *text}, {"time", piece.label}});
  if (told.transcribed) told.transcribed(PieceText{piece.index, piece.label, *text});
}

void PieceTranscriber::State::run(std::stop_token stop) {
  for (;;) {
    Piece piece;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, stop, [&] { return !queue.empty() || finished; });
      if (stop.stop_requested() || queue.empty()) break;
      piece = std::move(queue.front());
      queue.pop_front();
      current = piece;
    }
    auto outcome = transcribe(piece, stop);
    // A piece cut off by the stop is left as it stands (its marker, when it has one, and its
    // kept copy).
    if (!stop.stop_requested()) write(piece, outcome);
    std::unique_lock lock(mutex);
    // A kept copy goes only with its text in (fill).
    const bool temporary = piece.file.parent_path() != kept_folder;
    lock.unlock();
    std::error_code ignored;
    if (!piece.file.empty() && !stop.stop_requested() && temporary) fs::remove(piece.file, ignored);
    lock.lock();
    current.reset();
    changed.notify_all();
  }
  std::lock_guard lock(mutex);
  ended = true;
  changed.notify_all();
}

PieceTranscriber::PieceTranscriber(PieceTranscriberSetup setup, Listener listener) : state_(std::make_shared<State>()) {
  if (!setup.transcribe) {
    setup.transcribe = [endpoint = setup.endpoint, language = setup.language, words = setup.dictionary](
                           const fs::path& file, std::stop_token stop) {
      return transcription::transcribe_audio(endpoint, file, language, words, std::move(stop));
    };
  }
  state_->transcript = setup.transcript;
  state_->setup = std::move(setup);
  state_->listener = std::move(listener);
  worker_ = std::jthread([state = state_](std::stop_token) { state->run(state->stop.get_token()); });
}

std::unique_ptr<PieceTranscriber> PieceTranscriber::for_kept(PieceTranscriberSetup setup, std::vector<Piece> pieces) {
  auto transcriber = std::make_unique<PieceTranscriber>(std::move(setup), Listener{});
  auto& s = *transcriber->state_;
  std::lock_guard lock(s.mutex);
  s.markers = true;
  for (auto& piece : pieces) {
    s.kept_folder = piece.file.parent_path();
    s.kept[piece.index] = piece.file;
    s.queue.push_back(std::move(piece));
  }
  s.finished = true;
  s.changed.notify_all();
  return transcriber;
}

PieceTranscriber::~PieceTranscriber() {
  if (!worker_.joinable()) return;
  state_->stop.request_stop();
  worker_.join();
}

void PieceTranscriber::push(Piece piece) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(piece));
  state_->changed.notify_all();
}

bool PieceTranscriber::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return (state_->queue.empty() && !state_->current) || state_->ended; });
}

std::size_t PieceTranscriber::owed() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size() + (state_->current ? 1 : 0);
}

std::expected<void, IoError> PieceTranscriber::write_owed_markers() {
  auto& s = *state_;
  std::lock_guard transcript_guard(s.transcript_mutex);
  std::vector<Piece> owed;
  {
    std::lock_guard lock(s.mutex);
    s.markers = true;
    s.listener = {};
    if (s.current) owed.push_back(*s.current);
    owed.insert(owed.end(), s.queue.begin(), s.queue.end());
  }
  s.keep(owed);
  std::map<std::uint32_t, fs::path> kept;
  {
    std::lock_guard lock(s.mutex);
    kept = s.kept;
  }
  Clock& clock = s.setup.clock ? *s.setup.clock : real_clock();
  for (const auto& piece : owed) {
    // A piece without a kept copy is lost to a quit: its line says so unless its text comes
    // in this run.
    const std::string line = kept.contains(piece.index) ? s.owed_marker() : s.marker();
    if (auto written = session_files::append_to_markdown(s.transcript, piece.label, line, s.setup.language, clock);
        !written)
      return written;
  }
  return {};
}

void PieceTranscriber::with_transcript(const std::function<fs::path(const fs::path&)>& f) {
  std::lock_guard transcript_guard(state_->transcript_mutex);
  state_->transcript = f(state_->transcript);
}

void PieceTranscriber::finish() {
  std::lock_guard lock(state_->mutex);
  state_->finished = true;
  state_->changed.notify_all();
}

void PieceTranscriber::run_out(std::stop_token stop) {
  finish();
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, stop, [&] { return state_->ended; });
  }
  state_->stop.request_stop();
  worker_.join();
}

std::string_view owed_piece_placeholder(std::string_view language) {
  static constexpr languages::Texts<std::string_view> kTexts{
      .nl = "[dit segment wordt nog getranscribeerd]",
      .en = "[this segment is still being transcribed]",
      .de = "[dieses Segment wird noch transkribiert]",
      .fr = "[ce segment est encore en cours de transcription]",
      .es = "[este segmento todavía se está transcribiendo]",
  };
  return kTexts.pick(language);
}

void finish_kept_pieces(const KeptPiecesSetup& setup, const std::vector<std::string>& ids, std::stop_token stop) {
  const fs::path owed = owed_pieces_folder(setup.storage_folder);
  for (const auto& id : ids) {
    if (stop.stop_requested()) return;
    const fs::path folder = owed / id;
    auto pieces = kept_pieces(folder);
    const fs::path known = setup.storage_folder / (id + ".md");
    bool gone = false;
    if (!pieces.empty()) {
      std::lock_guard ids_guard(sessions::session_ids_lock(setup.storage_folder));
      gone = !current_transcript(known, pieces.front().label);
    }
    if (pieces.empty() || gone) {
      if (gone) log::line("REC", "Session '{}' is gone — dropping its {} owed chunk(s)", id, pieces.size());
      remove_kept_session(folder);
      continue;
    }
    log::line("REC", "Finishing {} owed chunk(s) of '{}'", pieces.size(), id);
    auto transcriber =
        PieceTranscriber::for_kept(PieceTranscriberSetup{.endpoint = setup.endpoint,
                                                         .language = kept_language(folder).value_or(setup.language),
                                                         .dictionary = setup.dictionary,
                                                         .transcript = known,
                                                         .app = setup.app,
                                                         .clock = setup.clock,
                                                         .piece_timeout = setup.piece_timeout,
                                                         .transcribe = {}},
                                   std::move(pieces));
    transcriber->run_out(stop);
  }
}

}  // namespace parlix::recording

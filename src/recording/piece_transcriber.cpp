#include "recording/piece_transcriber.h"

#include <fmt/format.h>

#include <system_error>

#include "base/debug_event.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "library/piece_lines.h"
#include "library/session_files.h"
#include "recording/dictation.h"
#include "speech/audio_import.h"

namespace parlix::recording {
namespace fs = std::filesystem;

namespace {

// A transcript the user renamed meanwhile is found by its date and time, which a rename keeps.
fs::path current_transcript(const fs::path& known) {
  std::error_code ec;
  if (fs::exists(known, ec)) return known;
  const std::string stem = known.stem().string();
  const auto first = stem.find('_');
  const auto second = first == std::string::npos ? std::string::npos : stem.find('_', first + 1);
  if (second == std::string::npos) return known;
  const std::string prefix = stem.substr(0, second + 1);
  for (const auto& entry : fs::directory_iterator(known.parent_path(), ec)) {
    const auto name = entry.path().filename().string();
    if (entry.path().extension() != ".md" || !name.starts_with(prefix)) continue;
    const auto s = entry.path().stem().string();
    if (s.ends_with("_upgrade") || s.ends_with("_summary")) continue;
    return entry.path();
  }
  return known;
}

}  // namespace

struct PieceTranscriber::State {
  PieceTranscriberSetup setup;

  // Lock order: transcript_mutex before mutex.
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

  std::stop_source stop;

  std::string marker() const { return std::string(audio_import::chunked_block_failed_placeholder(setup.language)); }

  std::expected<std::string, transcription::TranscribeError> transcribe(const Piece& piece, std::stop_token outer);
  void write(const Piece& piece, const std::expected<std::string, transcription::TranscribeError>& outcome);
  std::expected<void, IoError> replace_marker(const fs::path& path, std::string_view label,
                                              std::optional<std::string_view> text);
  void run(std::stop_token stop);
};

std::expected<std::string, transcription::TranscribeError> PieceTranscriber::State::transcribe(const Piece& piece,
                                                                                               std::stop_token outer) {
  using transcription::TranscribeError;
  using transcription::TranscribeErrorKind;
  if (piece.file.empty())
    return std::unexpected(TranscribeError::with_message(TranscribeErrorKind::other,
                                                         fmt::format("piece file: {}", piece.file_error)));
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
        fmt::format("no answer within {}s", std::chrono::duration_cast<std::chrono::seconds>(setup.piece_timeout).count())));
  return result;
}

std::expected<void, IoError> PieceTranscriber::State::replace_marker(const fs::path& path, std::string_view label,
                                                                   std::optional<std::string_view> text) {
  std::lock_guard guard(files::path_lock(path));
  auto content = files::read_text(path);
  if (!content) return std::unexpected(content.error());
  const std::string old_line = piece_lines::line(label, marker());
  const auto at = content->find(old_line);
  if (at == std::string::npos) {
    // The marker is gone (the file was edited meanwhile): the text goes at the end.
    if (!text) return {};
    return session_files::append_to_markdown(path, label, *text, setup.language, setup.clock ? *setup.clock : real_clock());
  }
  content->replace(at, old_line.size(), text ? piece_lines::line(label, *text) : std::string());
  return files::write_atomic(path, *content, "md.tmp");
}

void PieceTranscriber::State::write(const Piece& piece,
                                    const std::expected<std::string, transcription::TranscribeError>& outcome) {
  std::lock_guard transcript_guard(transcript_mutex);
  bool owed_marker = false;
  Listener told;
  {
    std::lock_guard lock(mutex);
    owed_marker = markers;
    told = listener;
  }
  Clock& clock = setup.clock ? *setup.clock : real_clock();
  auto& app = *setup.app;
  std::optional<std::string> text;
  if (!outcome) {
    const auto message = fmt::format("Chunk {} ERROR: {}", piece.index, outcome.error().to_log_string());
    emit_debug(app, message);
    app.emit("transcription-error", json::Json(message));
  } else if (!text::trim(*outcome).empty()) {
    text = *outcome;
  }
  std::expected<void, IoError> written;
  if (owed_marker) {
    transcript = current_transcript(transcript);
    // A failed piece keeps its marker; a silent one loses it.
    if (text || outcome) written = replace_marker(transcript, piece.label, text);
  } else if (text || !outcome) {
    // A silent piece has no line; one without text keeps its place with the marker.
    written = session_files::append_to_markdown(transcript, piece.label, text ? std::string_view(*text) : marker(),
                                                setup.language, clock);
  }
  if (!written) {
    log::line("REC", "Transcript write error: {}", written.error().message());
    if (told.write_failed) {
      told.write_failed(written.error());
    } else {
      const auto message = fmt::format("Chunk {} ERROR: {}", piece.index, written.error().message());
      emit_debug(app, message);
      app.emit("transcription-error", json::Json(message));
    }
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
    // A piece cut off by the stop is left as it stands (its marker, when it has one).
    if (!stop.stop_requested()) write(piece, outcome);
    std::error_code ignored;
    if (!piece.file.empty() && !stop.stop_requested()) fs::remove(piece.file, ignored);
    std::lock_guard lock(mutex);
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
  std::vector<std::string> labels;
  {
    std::lock_guard lock(s.mutex);
    s.markers = true;
    s.listener = {};
    if (s.current) labels.push_back(s.current->label);
    for (const auto& p : s.queue) labels.push_back(p.label);
  }
  Clock& clock = s.setup.clock ? *s.setup.clock : real_clock();
  for (const auto& label : labels) {
    if (auto written = session_files::append_to_markdown(s.transcript, label, s.marker(), s.setup.language, clock);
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

}  // namespace parlix::recording

/*
 * Runs queued upgrades one at a time on a single thread. For each job it finds the audio, sends it
 * to the speech service by one of three routes, and streams the text into the queue and to the
 * page. conclude then settles the outcome: a good result becomes a document and the job leaves the
 * list, while a failed one stays for a retry. The queue is asked again at each stage, because the
 * session can be renamed or deleted while the job runs. A shutdown puts an unfinished job back
 * instead of failing it.
 */
#include "jobs/upgrade_worker.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "base/languages.h"
#include "base/log.h"
#include "base/text.h"
#include "jobs/vertex_job_config.h"
#include "library/rename.h"
#include "speech/chunked_upload.h"
#include "speech/gcs.h"
#include "speech/prompt_cache.h"

namespace parlix::upgrades {

namespace {

// prompt is used when prompt_cache has no template for the language; label heads the user's extra
// context in either case.
struct LanguageTexts {
  std::string_view prompt;
  std::string_view label;
};

constexpr LanguageTexts kEnglish{
    "Transcribe the audio faithfully. Put each speaker turn on its own paragraph, separated by a blank line. Begin "
    "every paragraph with the speaker's name in bold Markdown followed by a colon, for example **Anna:** or "
    "**Speaker 1:** when the name isn't clear. Preserve punctuation. Output only the transcription, with no "
    "meta-commentary. Transcribe ONLY what is actually spoken — never add, translate, summarise, or continue with "
    "any other content. Use plain Markdown only, never HTML.",
    "Extra context from the user"};

constexpr languages::Texts<LanguageTexts> kTexts{
    .nl =
        {"Transcribeer de audio zo getrouw mogelijk. Zet elke spreker-beurt op een eigen alinea, met een lege regel "
         "ertussen. Begin elke alinea met de spreker-naam in vetgedrukte Markdown gevolgd door een dubbele punt: zoals "
         "**Anna:** of **Spreker 1:** als de naam niet duidelijk wordt. Behoud leestekens. Geef alleen de transcriptie "
         "terug, zonder meta-commentaar. Transcribeer UITSLUITEND wat er werkelijk gesproken wordt — voeg niets toe, "
         "vertaal niet, vat niet samen en ga niet verder met andere inhoud. Gebruik alleen platte Markdown, nooit "
         "HTML.",
         "Extra context van de gebruiker"},
    .en = kEnglish,
    .de =
        {"Transkribiere das Audio originalgetreu. Stelle jeden Sprecherzug in einen eigenen Absatz mit einer Leerzeile "
         "dazwischen. Beginne jeden Absatz mit dem Namen des Sprechers in fettem Markdown gefolgt von einem "
         "Doppelpunkt, zum Beispiel **Anna:** oder **Sprecher 1:** wenn der Name unklar ist. Behalte die "
         "Zeichensetzung bei. Gib nur die Transkription zurück, ohne Meta-Kommentar.",
         "Zusätzlicher Kontext vom Nutzer"},
    .fr =
        {"Transcris l'audio fidèlement. Place chaque tour de parole dans son propre paragraphe, séparé par une ligne "
         "vide. Commence chaque paragraphe par le nom du locuteur en gras Markdown suivi de deux points, par exemple "
         "**Anna :** ou **Locuteur 1 :** quand le nom n'est pas clair. Conserve la ponctuation. Renvoie uniquement la "
         "transcription, sans méta-commentaire.",
         "Contexte supplémentaire de l'utilisateur"},
    .es =
        {"Transcribe el audio fielmente. Coloca cada turno de palabra en su propio párrafo, separado por una línea en "
         "blanco. Comienza cada párrafo con el nombre del hablante en negrita Markdown seguido de dos puntos, por "
         "ejemplo **Anna:** o **Hablante 1:** cuando no esté claro el nombre. Conserva la puntuación. Devuelve solo la "
         "transcripción, sin metacomentarios.",
         "Contexto adicional del usuario"},
};

const LanguageTexts& texts_for(std::string_view language) { return kTexts.pick(language); }

// The prompts ask for Markdown, so one of these in the output is enough for conclude to reject it.
// The match is exact and in lower case.
constexpr std::string_view kHtmlMarkers[] = {"<strong>", "</strong>", "<em>", "</p>"};

// Counts UTF-8 characters rather than bytes by skipping continuation bytes, whose top bits are 10.
// The two bytes of "é", C3 A9, count as one: C3 is counted and A9 masks to 0x80.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// An error is dropped on purpose, so that a failed clean-up does not replace the result of the
// transcription.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

struct Notice {
  std::string title;
  std::string body;
};

}  // namespace

// With context the prompt is the base text, a blank line, the label with a colon, and the context
// on the next line. Missing or blank context returns the base unchanged, without an empty heading.
std::string build_upgrade_prompt(std::string_view language, std::optional<std::string_view> extra_context) {
  const auto& texts = texts_for(language);
  std::string base = prompt_cache::get_template("upgrade", language).value_or(std::string(texts.prompt));
  const auto extra = extra_context ? text::trim(*extra_context) : std::string_view{};
  if (extra.empty()) return base;
  return fmt::format("{}\n\n{}:\n{}", base, texts.label, extra);
}

bool has_html_marker(std::string_view text) {
  for (auto marker : kHtmlMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

void UpgradeWorker::emit_token(std::string_view id, std::string_view piece) const {
  json::Json payload = json::Json::object();
  payload["delta"] = std::string(piece);
  payload["id"] = std::string(id);
  app.emit("upgrade-token", payload);
}

vertex::OnDelta UpgradeWorker::on_delta(std::string_view id) const {
  // Holds its own copy of the id, since the view may end sooner, but only a pointer to the worker,
  // which must outlive the callback.
  return [this, id = std::string(id)](std::string_view piece) {
    // Stored before it is sent, so a listener that reads the job on this event already finds the
    // piece in it.
    queue->append_transcript(id, piece);
    emit_token(id, piece);
  };
}

// Transcribes long audio block by block, in order, and joins the parts into one result. The blocks
// are temporary files that belong to this function, so each path out of the loop has to remove
// them. One failed block fails the whole job.
std::expected<vertex::TranscriptionResult, vertex::VertexError> UpgradeWorker::transcribe_upgrade_chunked(
    const vertex::VertexConfig& config, const std::filesystem::path& source, std::string_view id,
    std::string_view prompt) const {
  using vertex::VertexError;
  using vertex::VertexErrorKind;
  auto blocks = chunked_upload::decode_and_split(source, id);
  if (!blocks) return std::unexpected(VertexError{VertexErrorKind::other, blocks.error()});
  if (blocks->empty()) return std::unexpected(VertexError{VertexErrorKind::other, "no audio blocks produced"});
  const auto count = blocks->size();
  log::line("upgrades", "chunked upgrade: {} block(s)", count);

  vertex::TranscriptionResult total;
  // Set to zero because the loop adds through the optionals, which must hold a value. A block
  // without a count adds nothing: 100, none and 50 give 150.
  total.prompt_tokens = total.output_tokens = total.total_tokens = 0;
  const auto delta = on_delta(id);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      // The break goes to the total, the stored transcript and the page alike, so that all three
      // keep the same text. It comes before every block but the first.
      total.text += "\n\n";
      queue->append_transcript(id, "\n\n");
      emit_token(id, "\n\n");
    }
    const auto& block = (*blocks)[i];
    auto part = vertex::transcribe_streaming(config, {vertex::LocalPath{block.path}}, prompt, delta, google, stop);
    // Removed before the result is looked at, so success and failure both clean up this block.
    remove_quietly(block.path);
    if (!part) {
      log::line("upgrades", "upgrade block {}/{} failed: {}", i + 1, count, part.error().to_string());
      // Earlier blocks are already gone. If the second of four fails, i is 1 and this removes the
      // last two.
      for (std::size_t j = i + 1; j < count; ++j) remove_quietly((*blocks)[j].path);
      return std::unexpected(part.error());
    }
    total.text += part->text;
    *total.prompt_tokens += part->prompt_tokens.value_or(0);
    *total.output_tokens += part->output_tokens.value_or(0);
    *total.total_tokens += part->total_tokens.value_or(0);
    total.elapsed_ms += part->elapsed_ms;
    // The first model version reported is kept, while finish_reason is that of the last block.
    if (!total.model_version) total.model_version = part->model_version;
    total.finish_reason = part->finish_reason;
  }
  return total;
}

// Follows the audio through renames. If "a.wav" cannot be read and the queue now says "b.wav",
// that path is tried next. The loop ends when a file is found, the job is gone, or the queue still
// names the path that just failed.
std::expected<UpgradeWorker::SourceAudio, std::string> UpgradeWorker::locate_source(std::string_view id,
                                                                                    std::string path) const {
  for (;;) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) return SourceAudio{path, size};
    // A rename between the job's look-up and this look at its file moved the audio with it.
    const auto job = queue->get(id);
    if (!job || job->source_audio_path == path) return std::unexpected(ec.message());
    path = job->source_audio_path;
  }
}

// Gives the audio's new place only while a second read can still start cleanly. Once text has
// streamed, a new run would append it again, so a non-empty transcript gives none.
std::optional<UpgradeWorker::SourceAudio> UpgradeWorker::moved_before_read(std::string_view id,
                                                                           const SourceAudio& used) const {
  const auto job = queue->get(id);
  if (!job || !job->transcript.empty() || job->source_audio_path == used.path.string()) return std::nullopt;
  std::error_code ec;
  // A file still at the used path was not moved, so there is no new place to offer.
  if (std::filesystem::exists(used.path, ec)) return std::nullopt;
  auto now = locate_source(id, job->source_audio_path);
  if (!now) return std::nullopt;
  return *now;
}

void UpgradeWorker::write_document(std::string_view id) const {
  // The session the job names now, and its document written under that id, before or after
  // any rename, never across one.
  std::lock_guard ids_lock(sessions::session_ids_lock(queue->dir()));
  // Read under the folder lock, not handed in by the caller, so the session id matches the files
  // on disk until the document is written.
  const auto done = queue->get(id);
  if (!done || !done->session_id) return;
  if (auto written = write_upgrade_document(queue->dir(), *done); written) {
    log::line("upgrades", "wrote {}_upgrade.md", *done->session_id);
  } else {
    log::line("upgrades", "write _upgrade.md failed: {}", written.error().message());
  }
}

// Takes one job from start to conclusion. Failures before transcription return through fail, which
// updates the job but sends neither "upgrade-finished" nor a notification; results of the
// transcription go through conclude.
void UpgradeWorker::run_one(std::string_view id_view) const {
  const std::string id(id_view);
  auto job = queue->start(id);
  if (!job) return;
  // Sent before the slow work, so the page shows the job as processing from the start.
  emit_update(app, *queue, id);
  log::line("upgrades", "start id={} source={} model={} region={}", id, job->source_audio_path, job->model,
            job->region);

  auto config = build_config(job->model, job->region);
  if (!config) return fail(id, config_error_code(config.error()), "Build Vertex config: " + config.error());
  auto source = locate_source(id, job->source_audio_path);
  if (!source) return fail(id, "other", "stat source audio: " + source.error());

  const auto prompt = build_upgrade_prompt(language(), job->extra_context);
  // Zero when the length was not given or the job has been deleted since; such audio is then
  // routed by size alone.
  const auto duration =
      queue->get(id).transform([](const Upgrade& j) { return j.source_duration_seconds; }).value_or(0);

  std::expected<vertex::TranscriptionResult, vertex::VertexError> result;
  // Length decides first: audio over the threshold is split whatever its size. Otherwise a file up
  // to and including the inline limit is sent directly, and a larger one is staged in a bucket.
  if (duration > kBlockThresholdSecs) {
    log::line("upgrades", "chunked upgrade: {}s exceeds threshold", duration);
    result = with_current_source(id, *source, [&](const SourceAudio& audio) {
      return transcribe_upgrade_chunked(*config, audio.path, id, prompt);
    });
  } else if (source->size <= kInlineLimitBytes) {
    result = with_current_source(id, *source, [&](const SourceAudio& audio) {
      return vertex::transcribe_streaming(*config, {vertex::LocalPath{audio.path}}, prompt, on_delta(id), google, stop);
    });
  } else {
    // Fixed once, before the upload, because the transcription and the delete must reach the same
    // object even if the local file is renamed meanwhile.
    const auto object = gcs::staged_object_name(google.clock->wall_now(), id, source->path);
    auto uri = with_current_source(id, *source, [&](const SourceAudio& audio) {
      return gcs::upload_audio(audio.path, gcs::kBucket, object, google, stop);
    });
    if (!uri) return fail(id, uri.error().code(), "GCS upload: " + uri.error().to_string());
    // Needs no look at the current source, as it reads the uploaded object and not the local file.
    result = vertex::transcribe_streaming(*config, {vertex::GcsUri{*uri}}, prompt, on_delta(id), google, stop);
    // Runs after success and failure alike. A failed delete is only logged, so the transcription's
    // result stands.
    if (auto deleted = gcs::delete_object(gcs::kBucket, object, google, stop); !deleted) {
      log::line("upgrades", "delete staged {} failed: {}", object, deleted.error());
    }
  }

  conclude(id, result);
}

void UpgradeWorker::fail(const std::string& id, std::string_view code, const std::string& message) const {
  // Cut off by the shutdown, the job is not at fault: it goes back to the queue, unannounced.
  if (stop.stop_requested()) return queue->put_back(id);
  // For a job deleted meanwhile both calls do nothing, so no failure is announced for it.
  queue->mark_failed(id, code, message);
  emit_update(app, *queue, id);
}

// The order of the checks matters: shutdown, deleted job, service error, rejected text, success.
// The first two return early, so the event and the notification at the end are for the other
// three.
void UpgradeWorker::conclude(const std::string& id,
                             const std::expected<vertex::TranscriptionResult, vertex::VertexError>& result) const {
  Notice notice;
  // Only an error is put down to the shutdown; a result that arrived complete is still kept and
  // written.
  if (!result && stop.stop_requested()) return fail(id, result.error().code(), result.error().to_string());
  // The session was deleted meanwhile: its job went with it, and nothing is written or told.
  if (!queue->get(id)) {
    log::line("upgrades", "job {} ended after its session was deleted — dropped", id);
    return;
  }
  if (!result) {
    fail(id, result.error().code(), result.error().to_string());
    notice = {"Parlix — Upgrade mislukt", "Reden: " + result.error().to_string()};
  } else if (auto streamed = queue->get(id); streamed && has_html_marker(streamed->transcript)) {
    // The check reads the streamed transcript, so it has to come before mark_complete, which
    // replaces that text.
    log::line("upgrades", "contamination guard tripped (HTML in output) — rejecting upgrade {}", id);
    fail(id, "contaminated", std::string(kContaminatedMessage));
    notice = {"Parlix — Upgrade afgekeurd", "Het resultaat leek vervuild en is geweigerd. Probeer opnieuw."};
  } else {
    // These steps depend on their order. write_document reads the finished job from the queue, and
    // emit_update needs it still listed. Removal comes last and frees the session for another
    // upgrade, which the queue refuses while any job of that session remains.
    queue->mark_complete(id, *result);
    write_document(id);
    emit_update(app, *queue, id);
    queue->remove(id);
    notice = {"Parlix — Upgrade klaar",
              fmt::format("Premium transcriptie klaar ({} karakters)", scalar_count(result->text))};
  }
  app.emit("upgrade-finished", json::Json(id));
  app.notify(notice.title, notice.body);
}

void UpgradeWorker::run_loop() const {
  // Sets off a first pass, so jobs queued before the loop began need not wait for another enqueue.
  queue->notify().notify_one();
  while (queue->notify().wait(stop)) {
    // Empties the queue on each wake-up, since several jobs may have been added by then. The stop
    // is checked between jobs, and a job already running sees it through its own copy of the
    // token.
    while (!stop.stop_requested()) {
      auto next = queue->next_queued();
      if (!next) break;
      run_one(*next);
    }
  }
}

// app is captured by reference and must outlive the thread; the queue is shared and the rest is
// moved or copied in. Destroying the returned jthread requests a stop and waits for the loop to
// end.
std::jthread spawn_worker(platform::AppHandle& app, std::shared_ptr<UpgradeQueue> queue, ConfigBuilder build_config,
                          std::function<std::string()> language, vertex::GoogleSeams google) {
  return std::jthread([&app, queue = std::move(queue), build_config = std::move(build_config),
                       language = std::move(language), google](std::stop_token stop) {
    UpgradeWorker worker{app, queue, build_config, language, google, stop};
    worker.run_loop();
  });
}

}  // namespace parlix::upgrades

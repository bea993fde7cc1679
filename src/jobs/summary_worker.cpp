/*
 * Runs queued summary jobs one after another on a single thread. For each job run_one marks it
 * processing, fetches the session's text, chooses a back end, asks the model and hands the answer
 * to complete; failures go through fail, and a shutdown through put_back. The queue holds the
 * shared state: jobs are addressed by id and looked up again after slow steps, because a rename or
 * a delete may come in between. Changes are made in the queue first, then saved, then announced.
 */
#include "jobs/summary_worker.h"

#include <array>
#include <chrono>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "jobs/session_rename.h"
#include "jobs/summary_prompt.h"
#include "library/rename.h"
#include "library/session_files.h"
#include "library/sessions.h"
#include "speech/chat.h"

namespace parlix::summaries {
namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kFirstBackoff{800};
constexpr std::uint32_t kChatMaxTokens = 2000;

struct ModelReply {
  std::string text;
  std::optional<SummaryUsage> usage;  // none: the job keeps its old counts
};

// Brings both back ends to one reply form. The error comes back as plain text, which decides on a
// retry in call_with_retries and ends up as the job's error message, so its wording matters. The
// token limit is passed to the chat back end only.
std::expected<ModelReply, std::string> call_model(const SummaryWorkerContext& context, const SummaryBackend& backend,
                                                  std::string_view prompt, std::string_view user,
                                                  std::stop_token stop) {
  if (const auto* vertex_config = std::get_if<vertex::VertexConfig>(&backend)) {
    auto reply = vertex::generate_text(*vertex_config, prompt, user, context.google, stop);
    if (!reply) return std::unexpected("vertex: " + reply.error().to_string());
    return ModelReply{std::move(reply->text),
                      SummaryUsage{reply->usage.prompt_token_count, reply->usage.candidates_token_count,
                                   reply->usage.total_token_count}};
  }
  auto reply =
      transcription::run_llm_raw(std::get<transcription::VendorConfig>(backend), prompt, user, kChatMaxTokens, stop);
  if (!reply) return std::unexpected(reply.error().message);
  ModelReply out{std::move(reply->text), std::nullopt};
  // Without counts from the vendor, usage stays absent and complete leaves the job's counts alone.
  if (reply->usage)
    out.usage = SummaryUsage{reply->usage->prompt_tokens, reply->usage->completion_tokens, reply->usage->total_tokens};
  return out;
}

// Up to three attempts with 800 ms and 1600 ms back-off; the error is the last failure's text.
std::expected<ModelReply, std::string> call_with_retries(const SummaryWorkerContext& context,
                                                         const SummaryBackend& backend, std::string_view prompt,
                                                         std::string_view user, std::stop_token stop) {
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt >= 2) {
      // Attempt 2 shifts by 0 and waits 800 ms, attempt 3 shifts by 1 and waits 1600 ms. The first
      // attempt skips this block, as its shift would be negative.
      const auto backoff = kFirstBackoff * (1 << (attempt - 2));
      log::line(kLogTag, "retry attempt={} backoff={}ms", attempt, backoff.count());
      // A stop during the sleep leaves last_error from the attempt before. The caller therefore
      // has to ask the stop token, not the text, whether a shutdown ended the call.
      if (!context.clock->sleep_for(backoff, stop)) break;
    }
    auto reply = call_model(context, backend, prompt, user, stop);
    if (reply) {
      if (attempt >= 2) log::line(kLogTag, "attempt {} succeeded", attempt);
      return reply;
    }
    // The last attempt is terminal whatever its text says, so a time-out on attempt 3 is logged as
    // terminal.
    const bool retryable = attempt < kAttempts && is_retryable_message(reply.error());
    log::line(kLogTag, "attempt {} failed{}: {}", attempt, retryable ? " (retryable)" : " (terminal)", reply.error());
    last_error = std::move(reply.error());
    if (!retryable) break;
  }
  // At least one attempt has failed here, so the fixed text is used only when that failure had an
  // empty message.
  return std::unexpected(last_error.empty() ? std::string("all retries exhausted") : last_error);
}

// The event carries the job as the queue holds it, so the state must be changed before it is sent.
void fail(const SummaryWorkerContext& context, std::string_view id, std::string_view code, std::string_view message) {
  mark_failed(*context.queue, *context.clock, id, code, message);
  context.queue->save_one(id);
  emit_update(*context.app, *context.queue, id);
}

// Cut off by the shutdown, the job is not at fault: saved as queued for the next start, and
// nothing is announced.
void put_back(const SummaryWorkerContext& context, std::string_view id) {
  // queued_at is left alone, so the job keeps its place in the order of pick_next.
  context.queue->update(id, [](Summary& job) {
    job.status = SummaryStatus::queued;
    job.started_at.reset();
  });
  context.queue->save_one(id);
}

// Renames the session to the suggested title, but only while its title source is "auto". The
// rename passes "auto" again, so a later summary may retitle it once more. A failed rename is
// logged and does not fail the summary.
void refine_title(const SummaryWorkerContext& context, std::string_view id, const std::string& title) {
  const auto& folder = context.queue->dir();
  const jobs::SessionJobs session_jobs{context.queue, context.upgrades};
  std::optional<jobs::RenamedSession> renamed;
  {
    // The session as it stands now, and its title source, cannot change before the rename.
    std::lock_guard ids_lock(sessions::session_ids_lock(folder));
    // The job is read under the lock, because its session id may have changed since the run began.
    const auto job = context.queue->get(id);
    if (!job || !job->session_id) return;
    if (sessions::read_title_source(folder, *job->session_id) != "auto") return;
    auto moved = jobs::rename_session(session_jobs, folder, *job->session_id, title, "auto");
    if (!moved) {
      log::line(kLogTag, "title-refine rename failed: {}", moved.error());
      return;
    }
    // With the id unchanged there is nothing for the page to follow.
    if (moved->id == moved->old_id) return;
    renamed = std::move(*moved);
  }
  // Sent after the block has released the session-id lock, so the lock is not held while events go
  // out.
  context.app->emit("session-renamed", json::Json{{"old_id", renamed->old_id}, {"id", renamed->id}});
  jobs::emit_moved_upgrades(*context.app, session_jobs, *renamed);
}

// The session's text; when a rename moved the session before it was read, the text under the
// id the job names now.
std::optional<SourceText> fetch_source(const SummaryWorkerContext& context, std::string_view id,
                                       std::optional<std::string> session) {
  // If the job names "a", no text is found and the job now names "b", the loop tries "b". It gives
  // up when the job is gone, has no session, or still names the id just tried.
  while (session) {
    if (auto source = context.fetch_transcript(*session)) return source;
    const auto job = context.queue->get(id);
    if (!job || job->session_id == session) return std::nullopt;
    session = job->session_id;
  }
  return std::nullopt;
}

// The summary prompt in the user's language, with the job's extra context when it has one.
std::string summary_prompt(const std::string& language, const std::optional<std::string>& extra_context) {
  std::string prompt = build_prompt(language);
  if (!extra_context) return prompt;
  // Trimmed here as well, since a job need not come from summary_job_for: those loaded from files
  // carry their own text. Blank context adds neither header nor blank lines.
  if (const auto extra = text::trim(*extra_context); !extra.empty()) {
    prompt += "\n\n";
    prompt += extra_context_header(language);
    prompt += ": ";
    prompt += extra;
  }
  return prompt;
}

// The model's answer made into the job's summary; the title it suggests renames the session.
void complete(const SummaryWorkerContext& context, const std::string& id, const ModelReply& reply) {
  SummaryQueue& queue = *context.queue;
  ParsedSummary parsed = parse_summary_response(reply.text);
  // The title is copied out because it is needed after the update, which moves the other parts out
  // of parsed.
  const std::string title(text::trim(parsed.title));
  const std::string completed = now_iso(*context.clock);
  // All results are set in one update under the mutex, so nobody sees a complete job without its
  // text. It returns false when the job was removed meanwhile; then there is no rename,
  // notification, file or event.
  const bool kept = queue.update(id, [&](Summary& job) {
    job.status = SummaryStatus::complete;
    job.completed_at = completed;
    job.overview = std::move(parsed.overview);
    job.decisions = std::move(parsed.decisions);
    job.action_items = std::move(parsed.action_items);
    job.raw_text = reply.text;
    if (reply.usage) job.usage = *reply.usage;
  });
  if (!kept) return;
  // Comes before the save and the events, so that they use the session id as it is after the
  // rename.
  if (!title.empty()) refine_title(context, id, title);
  context.app->notify(kSummaryDoneTitle, kSummaryDoneBody);
  queue.save_one(id);
  emit_update(*context.app, queue, id);
  context.app->emit("summary-finished", json::Json(id));
}

}  // namespace

// Looks for each word anywhere in the lower-cased message: "Connection reset" matches
// "connection". New words must be lower-case, and the array size must equal their number: a spare
// slot would be an empty word, which is found in every text.
bool is_retryable_message(std::string_view message) {
  static constexpr std::array<std::string_view, 11> kWords{
      "timeout", "timed out", "connection", "network", "rate", "429", "500", "502", "503", "504", "server"};
  const std::string lower = text::to_lower(message);
  for (const auto word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<SourceText> fetch_transcript_for_session(const std::filesystem::path& folder,
                                                       std::string_view session_id) {
  // A missing or blank upgrade document falls through to the transcript.
  if (auto upgrade = session_files::read_upgrade_body(folder, session_id); upgrade && !text::trim(*upgrade).empty()) {
    return SourceText{std::move(*upgrade), "premium"};
  }
  const auto whole = parlix::files::read_text(folder / (std::string(session_id) + ".md"));
  if (!whole) return std::nullopt;
  std::string_view body = *whole;
  const std::string_view lead_trimmed = text::trim_start(*whole);
  if (lead_trimmed.size() > 3 && lead_trimmed.starts_with("---\n")) {
    // The search starts at 4, just past the opening line, and the body starts 5 further than the
    // match. In "---\ntitle: x\n---\nHello" the match is at 12, so the body starts at 17 with
    // "Hello". Without a closing line the whole file counts as body.
    const std::size_t close = lead_trimmed.find("\n---\n", 4);
    if (close != std::string_view::npos) body = lead_trimmed.substr(close + 5);
  }
  if (text::trim(body).empty()) return std::nullopt;
  return SourceText{std::string(body), "live"};
}

void run_one(const SummaryWorkerContext& context, std::string_view id_view, std::stop_token stop) {
  const std::string id(id_view);
  SummaryQueue& queue = *context.queue;
  Summary started;
  const std::string now = now_iso(*context.clock);
  // The job may have been removed since pick_next chose it; then nothing is done. The copy in
  // started is taken under the same lock, after the change. It does not follow later renames,
  // which is why fetch_source asks the queue again.
  if (!queue.update(id, [&](Summary& job) {
        job.status = SummaryStatus::processing;
        job.started_at = now;
        started = job;
      })) {
    return;
  }
  queue.save_one(id);
  emit_update(*context.app, queue, id);

  const auto source = fetch_source(context, id, started.session_id);
  // A job that names no session also ends here, as fetch_source then returns nothing.
  if (!source) return fail(context, id, "no_transcript", "Source session has no transcript yet");
  queue.update(id, [&](Summary& job) { job.source_kind = source->kind; });
  // fetch_transcript_for_session returns no blank text, but context.fetch_transcript can be any
  // function, so this is checked again.
  if (text::trim(source->text).empty()) return fail(context, id, "empty", "Transcript is empty");

  const auto choice = context.build_config(started.vendor.vendor, started.vendor.model);
  if (!choice) return fail(context, id, config_error_code(choice.error()), "LLM config: " + choice.error());
  // When another vendor stands in for the one asked for, the job is changed to name the vendor and
  // model in use.
  if (choice->stands_in)
    queue.update(id, [&](Summary& job) { job.vendor = SummaryVendor{choice->vendor, choice->model()}; });

  const auto prompt = summary_prompt(context.language(), started.extra_context);
  const auto reply = call_with_retries(context, choice->backend, prompt, source->text, stop);
  // Only a failed call is put back: a reply that arrived before the stop took effect is still
  // stored. This is tested before the failure branch below, which would mark the job failed.
  if (!reply && stop.stop_requested()) return put_back(context, id);
  // The session was deleted meanwhile: its job went with it, and nothing is written or told.
  if (!queue.get(id)) {
    log::line(kLogTag, "job {} ended after its session was deleted — dropped", id);
    return;
  }
  if (!reply) {
    fail(context, id, "llm", reply.error());
    context.app->emit("summary-finished", json::Json(id));
    return;
  }

  complete(context, id, *reply);
}

// The thread captures this, so the object must stay at one address, and it starts in the body,
// when context_ is ready.
SummaryWorker::SummaryWorker(SummaryWorkerContext context) : context_(std::move(context)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    // Jobs left queued by the previous run are taken up at once.
    context_.queue->wake();
    while (context_.queue->wait(stop)) {
      while (!stop.stop_requested()) {
        // Several wakes can merge into one, so the inner loop runs until no queued job is left.
        // run_one moves the job out of queued at once, so the next pass picks another.
        const auto next = context_.queue->pick_next();
        if (!next) break;
        run_one(context_, *next, stop);
      }
    }
  });
}

// Blocks until the job under way has ended. The thread uses context_ and must be finished before
// that member is destroyed.
SummaryWorker::~SummaryWorker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<SummaryWorker> spawn_worker(SummaryWorkerContext context) {
  return std::make_unique<SummaryWorker>(std::move(context));
}

}  // namespace parlix::summaries

/*
 * Checks the page's requests about summary jobs and passes them on to the shared summary queue. A
 * start goes through the session id, the settings and the file the summary would be written over,
 * in that order; a refusal at any of these returns an error text before a job is queued. The
 * backend question reads the same settings but queues nothing. The other handlers look up, retry
 * or remove jobs by id and turn what they find into JSON.
 */
#include "app/commands/summary_commands.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/try.h"
#include "jobs/summary_config.h"
#include "jobs/summary_file.h"
#include "jobs/summary_start.h"
#include "library/session_id.h"

namespace parlix::app::commands {
namespace {

using summaries::StartSummaryRequest;

// TRY returns at the first argument that fails, so the page is told of one bad argument even when
// several are wrong.
ArgResult<StartSummaryRequest> summary_start_args(const CommandArgs& args) {
  auto id = TRY(args.text("sessionId"));
  auto title = TRY(args.optional_text("sessionTitle"));
  auto duration = TRY(args.u32("durationSeconds"));
  auto vendor = TRY(args.optional_text("vendor"));
  auto model = TRY(args.optional_text("model"));
  auto extra = TRY(args.optional_text("extraContext"));
  return StartSummaryRequest{.session_id = std::move(id),
                             .session_title = std::move(title),
                             .session_duration_seconds = duration,
                             .vendor = std::move(vendor),
                             .model = std::move(model),
                             .extra_context = std::move(extra)};
}

// A new summary of a session is written over <id>_summary.md. A file there that cannot be read
// as a summary of that session (damaged, or not one of ours) is the user's: it is never replaced.
std::expected<void, std::string> summary_file_replaceable(const std::filesystem::path& folder,
                                                          const std::string& session_id) {
  // The probe carries only the session id, which is enough for summary_path to name the file a job
  // for this session would write.
  summaries::Summary probe;
  probe.session_id = session_id;
  const auto path = summaries::summary_path(folder, probe);
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as a file that is there. Only ENOENT
  // frees the name; any other failure, such as EACCES, goes on to the read below.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  const auto refused = [&](std::string_view why) {
    return std::unexpected(fmt::format("{} was not replaced: {}", path.string(), why));
  };
  const auto text = files::read_text(path);
  if (!text) return refused(text.error().message());
  const auto job = summaries::parse_summary_md(*text);
  if (!job) return refused(job.error());
  // A well-formed summary of session B found under session A's file name is refused too.
  if (job->session_id != session_id) return refused("it is not a summary of this session");
  return {};
}

CommandResult start_session_summary(const CommandContext& c, StartSummaryRequest request) {
  // The job's file is named after the session: the id must stay a plain name in the folder.
  if (!sessions::is_valid_session_id(request.session_id.value_or("")))
    return std::unexpected(std::string(sessions::kInvalidSessionId));
  auto loaded = c.settings_file().load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  // The folder is the queue's own, not one taken from the settings just loaded. This must come
  // before the start, which moves the request away.
  TRY(summary_file_replaceable(c.summary_queue->dir(), *request.session_id));
  auto id = summaries::start_session_summary(*c.summary_queue, *c.clock, *loaded, std::move(request));
  c.app->spawn_mark_activation("summary");
  return id;
}

// What a summary started now would use, for the summary dialog: the vendor and model, or why
// it cannot run (the code the job would fail with, and its text).
CommandResult get_summary_backend(const CommandContext& c) {
  const auto file = c.settings_file();
  auto loaded = file.load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  // An empty vendor becomes "groq", while the model is passed on as stored, even when empty.
  const std::string vendor = loaded->llm_vendor.empty() ? "groq" : loaded->llm_vendor;
  const auto choice = summaries::build_summary_llm_config(file, vendor, loaded->llm_model);
  if (!choice) {
    // This goes out as a successful reply, so the dialog can show the reason; only settings that
    // fail to load make the command itself fail.
    return json::Json{{"error_code", std::string(summaries::config_error_code(choice.error()))},
                      {"error_message", choice.error()}};
  }
  return json::Json{{"vendor", choice->vendor}, {"model", choice->model()}};
}

CommandResult job_or_null(const std::optional<summaries::Summary>& job) {
  if (!job) return nullptr;
  return summaries::to_json(*job);
}

}  // namespace

void register_summary_commands(CommandDispatcher& d, const SharedContext& context) {
  const auto& c = context;
  d.add<StartSummaryRequest>("start_session_summary", summary_start_args,
                             [c](StartSummaryRequest r) { return start_session_summary(*c, std::move(r)); });
  d.add<NoArgs>("get_summary_backend", no_args, [c](NoArgs) { return get_summary_backend(*c); });
  d.add<SessionIdsArg>("list_summaries", session_ids_arg, [c](const SessionIdsArg& p) -> CommandResult {
    json::Json list = json::Json::array();
    const auto& queue = *c->summary_queue;
    // A list of ids that is present but empty still asks list_of; only a missing one lists the
    // whole queue.
    for (const auto& job : p.ids ? queue.list_of(*p.ids) : queue.list()) list.push_back(summaries::to_json(job));
    return list;
  });
  d.add<TextArg>("get_summary", text_arg("id"),
                 [c](const TextArg& p) { return job_or_null(c->summary_queue->get(p.value)); });
  d.add<TextArg>("retry_summary", text_arg("id"),
                 [c](const TextArg& p) -> CommandResult { return c->summary_queue->retry(p.value); });
  d.add<TextArg>("delete_summary", text_arg("id"), [c](const TextArg& p) -> CommandResult {
    c->summary_queue->remove(p.value);
    return nullptr;
  });
}

}  // namespace parlix::app::commands

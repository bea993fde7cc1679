/*
 * Starts, lists, retries and removes jobs on the shared upgrade queue. A start is checked from the
 * cheapest refusal onwards: the request itself, a live recording, a job already listed, and only
 * then the settings, which supply the storage folder. The job is queued last, so a refused start
 * leaves the queue as it was.
 */
#include "app/commands/upgrade_commands.h"

#include <algorithm>

#include "base/try.h"
#include "jobs/upgrade_start.h"
#include "library/session_files.h"

namespace parlix::app::commands {
namespace {

// StartRequest is filled by position, so the order of these values must match the order of its
// fields.
ArgResult<upgrades::StartRequest> upgrade_start_args(const CommandArgs& args) {
  auto id = TRY(args.text("sessionId"));
  auto file = TRY(args.text("audioFile"));
  auto duration = TRY(args.u32("durationSeconds"));
  auto extra = TRY(args.optional_text("extraContext"));
  return upgrades::StartRequest{std::move(id), std::move(file), duration, std::move(extra)};
}

constexpr std::string_view kLiveUpgrade = "This session is still being recorded or saved — upgrade it once it is saved";

CommandResult start_session_upgrade(const CommandContext& c, const upgrades::StartRequest& request) {
  if (auto refused = upgrades::check_upgrade_request(request)) return std::unexpected(std::move(*refused));
  // Its audio is still being written: the service would get a cut-off file. A page that listed
  // the session before it was saved may still ask.
  if (c.recording && c.recording->is_live(request.session_id)) return std::unexpected(std::string(kLiveUpgrade));
  auto& queue = *c.upgrade_queue;
  // A duplicate is refused before the settings are read; the start checks again as it queues.
  const auto jobs = queue.list();
  // The session id alone is compared, not the job's state or audio file: any job still listed for
  // the session blocks a second one.
  if (std::ranges::any_of(jobs, [&](const auto& job) { return job.session_id == request.session_id; }))
    return std::unexpected(std::string(upgrades::kDuplicateUpgrade));
  auto loaded = c.settings_file().load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  // The folder comes from the settings as they are at this request, and the same loaded record
  // goes into the start.
  const auto folder = session_files::get_storage_dir(loaded->storage_path);
  // TRY passes on a refusal from the start, including a duplicate queued since the check above;
  // otherwise its value becomes the reply.
  return TRY(upgrades::start_session_upgrade(queue, folder, *loaded, request));
}

CommandResult job_or_null(const std::optional<upgrades::Upgrade>& job) {
  if (!job) return nullptr;
  return upgrades::to_json(*job);
}

}  // namespace

void register_upgrade_commands(CommandDispatcher& d, const SharedContext& context) {
  // Capturing c by value copies the shared handle itself, not this local reference, so the
  // handlers stay valid after registration returns.
  const auto& c = context;
  d.add<upgrades::StartRequest>("start_session_upgrade", upgrade_start_args,
                                [c](const upgrades::StartRequest& r) { return start_session_upgrade(*c, r); });
  d.add<SessionIdsArg>("list_upgrades", session_ids_arg, [c](const SessionIdsArg& p) -> CommandResult {
    json::Json list = json::Json::array();
    const auto& queue = *c->upgrade_queue;
    for (const auto& job : p.ids ? queue.list_of(*p.ids) : queue.list()) list.push_back(upgrades::to_json(job));
    return list;
  });
  d.add<TextArg>("get_upgrade", text_arg("id"),
                 [c](const TextArg& p) { return job_or_null(c->upgrade_queue->get(p.value)); });
  d.add<TextArg>("retry_upgrade", text_arg("id"),
                 [c](const TextArg& p) -> CommandResult { return c->upgrade_queue->retry(p.value); });
  d.add<TextArg>("delete_upgrade", text_arg("id"), [c](const TextArg& p) -> CommandResult {
    // The null reply does not tell the page whether a job with this id was found.
    c->upgrade_queue->remove(p.value);
    return nullptr;
  });
}

}  // namespace parlix::app::commands

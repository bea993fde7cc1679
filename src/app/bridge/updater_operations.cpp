/*
 * Connects three page operations to the updater, the task pool and the restart object. The check
 * stores its result in a Found that the install reads later, so a check must have found an update
 * before an install can start. Both do their updater work on the pool and answer from there;
 * refusals known beforehand are answered on the calling thread. The handlers and their tasks hold
 * the dependencies through a shared pointer, so the struct lives as long as the last of them.
 */
#include "app/bridge/updater_operations.h"

#include <mutex>
#include <optional>

#include "base/log.h"

namespace parlix::updater {
namespace {

// The update the last check found, for the install that follows it.
struct Found {
  // Guards update, since a pool task writes it while an install call may read it on another
  // thread.
  std::mutex mutex;
  std::optional<Update> update;
};

}  // namespace

void add_shell_operations(shell::Operations& operations, ShellOperationDeps deps) {
  auto found = std::make_shared<Found>();
  auto shared = std::make_shared<const ShellOperationDeps>(std::move(deps));

  operations.set(shell::Operation::updater_check, [shared, found](const json::Json&, shell::Reply reply) {
    if (!shared->updater) return reply(std::unexpected(std::string("Updates are not available in this build")));
    shared->pool->spawn([shared, found, reply = std::move(reply)] {
      // The result has two layers: the outer one tells whether the check worked, the inner
      // optional whether an update exists.
      auto update = shared->updater->check(shared->shutdown);
      if (!update) return reply(std::unexpected(std::move(update.error())));
      {
        std::lock_guard lock(found->mutex);
        // A successful check that finds nothing clears the earlier update; a failed one has
        // returned above and leaves it in place.
        found->update = *update;
      }
      if (!*update) return reply(json::Json(nullptr));
      json::Json out = json::Json::object();
      out["version"] = (*update)->version;
      out["date"] = (*update)->date;
      out["body"] = (*update)->body;
      reply(std::move(out));
    });
  });

  operations.set(shell::Operation::updater_download_and_install,
                 [shared, found](const json::Json&, shell::Reply reply) {
                   if (!shared->updater)
                     return reply(std::unexpected(std::string("Updates are not available in this build")));
                   std::optional<Update> update;
                   {
                     std::lock_guard lock(found->mutex);
                     // Copied so that the lock is not held during the download and a later check
                     // cannot change the update being installed.
                     update = found->update;
                   }
                   if (!update)
                     return reply(std::unexpected(std::string("No update to install: check for updates first")));
                   shared->pool->spawn([shared, update = std::move(*update), reply = std::move(reply)] {
                     auto installed = shared->updater->download_and_install(
                         update,
                         [&](const DownloadEvent& event) {
                           if (shared->emit_progress) shared->emit_progress(to_json(event));
                         },
                         shared->shutdown);
                     if (!installed) return reply(std::unexpected(std::move(installed.error())));
                     reply(json::Json(nullptr));
                   });
                 });

  operations.set(shell::Operation::process_restart, [shared](const json::Json&, const shell::Reply& reply) {
    if (!shared->restart) return reply(std::unexpected(std::string("Restart is not available here")));
    // Answered first: the page's call ends before the window goes.
    reply(json::Json(nullptr));
    shared->restart->request();
  });
}

ShellOperationDeps make_shell_operation_deps(Options options, std::shared_ptr<restart::Restart> restart, TaskPool& pool,
                                             std::function<void(std::string_view event, const json::Json&)> emit,
                                             std::stop_token shutdown) {
  ShellOperationDeps deps;
  deps.shutdown = std::move(shutdown);
  deps.restart = std::move(restart);
  deps.pool = &pool;
  // A failed create leaves deps.updater null, which the check and install handlers test before
  // they use it; the restart does not depend on it.
  if (auto made = Updater::create(std::move(options)))
    deps.updater = std::move(*made);
  else
    log::line("updater", "updates unavailable: {}", made.error());
  deps.emit_progress = [emit = std::move(emit)](const json::Json& payload) { emit(kProgressEvent, payload); };
  return deps;
}

}  // namespace parlix::updater

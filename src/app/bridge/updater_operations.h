#pragma once
// The page's shell operations of the updater and the restart: "updater.check" answers null or
// {version, date, body} and remembers the update it found; "updater.download_and_install"
// installs that update, reporting progress as events; "process.restart" restarts the app.
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "app/bridge/shell_operations.h"
#include "app/system/restart.h"
#include "app/system/updater.h"
#include "base/json.h"
#include "base/task_pool.h"

namespace parlix::updater {

// The event that carries the download's progress to the page ({"event":…,"data":…}).
inline constexpr std::string_view kProgressEvent = "updater-progress";

struct ShellOperationDeps {
  std::shared_ptr<const Updater> updater;  // none: both updater operations answer why
  std::shared_ptr<restart::Restart> restart;
  // Runs the requests off the thread that delivers the page's calls; must outlive the calls.
  TaskPool* pool = nullptr;
  // Emits one progress report (kProgressEvent) to the page.
  std::function<void(const json::Json& payload)> emit_progress;
  // The process's shutdown: a check or a download under way ends on it.
  std::stop_token shutdown{};
};

void add_shell_operations(shell::Operations& operations, ShellOperationDeps deps);

// The dependencies over an updater made from `options` (without one, with a log line, when the
// options are unusable); progress reports go out through `emit` as kProgressEvent.
ShellOperationDeps make_shell_operation_deps(Options options, std::shared_ptr<restart::Restart> restart, TaskPool& pool,
                                             std::function<void(std::string_view event, const json::Json&)> emit,
                                             std::stop_token shutdown = {});

}  // namespace parlix::updater

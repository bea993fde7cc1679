// Parlix start-up: the single-instance check, the diagnostic log, the command dispatcher and
// the event emitter, then the GTK shell's run loop until a real quit.
#include <memory>

#include "app/command_dispatcher.h"
#include "app/commands/page_commands.h"
#include "app/diagnostic_log.h"
#include "app/event_emitter.h"
#include "app/gtk/shell.h"
#include "app/shell_app_handle.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "platform/platform.h"

int main() {
  using namespace parlix;
  app::EventEmitter emitter;
  auto pool = std::make_unique<TaskPool>();
  app::CommandDispatcher dispatcher(*pool);

  app::gtk::ShellOptions options;
  app::gtk::Shell shell(options, dispatcher, emitter);
  // A second launch only hands over to the running instance, and so never touches its log.
  if (shell.register_instance() == app::gtk::Instance::secondary) return shell.run();

  app::open_diagnostic_log();
  log::line("STARTUP", "Parlix {} starting", PARLIX_VERSION);

  app::ShellAppHandle app_handle(emitter, [&shell] { return shell.main_window_focused(); });

  const auto commands = app::commands::register_page_commands(dispatcher, platform::make_linux_platform(), app_handle);

  const int status = shell.run();
  // Command tasks may still answer; they post to the shell's queue, which outlives them.
  pool.reset();
  log::line("STARTUP", "Parlix exiting with status {}", status);
  return status;
}

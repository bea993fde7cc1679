// Parlix start-up: the command dispatcher and the event emitter, the single-instance check,
// then in the primary once GTK is up: the diagnostic log, the session-audio server, the window
// (its page starts loading) and the setup step; then the shell's run loop until a real quit,
// which first finishes a running recording. A restart ends the loop the same way, then
// starts this executable anew in place of the process.
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "app/bridge/app_context.h"
#include "app/bridge/event_emitter.h"
#include "app/bridge/page_scheme.h"
#include "app/bridge/updater_operations.h"
#include "app/command_line.h"
#include "app/commands/command_dispatcher.h"
#include "app/diagnostic_log.h"
#include "app/gtk/dark_preference.h"
#include "app/gtk/gtk_shell_surface.h"
#include "app/gtk/page_window.h"
#include "app/gtk/shell.h"
#include "app/gtk/shortcut_handover.h"
#include "app/session_audio.h"
#include "app/session_audio_server.h"
#include "app/settings_snapshot.h"
#include "app/setup/setup_step.h"
#include "app/system/restart.h"
#include "base/heap.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "library/config_dir.h"
#include "platform/platform.h"

namespace {

using namespace parlix;

// The page plays session audio from a loopback server; without it the page still runs.
std::unique_ptr<session_audio::Server> start_session_audio(app::gtk::AudioServerAddress& address) {
  auto server =
      session_audio::Server::create([] { return session_audio::storage_dir_from_settings(app::user_settings_file()); },
                                    std::string(page_scheme::kOrigin));
  if (!server) {
    log::line("audiostream", "session audio unavailable: {}", server.error());
    return nullptr;
  }
  address = {(*server)->origin(), (*server)->base_url()};
  return std::move(*server);
}

// A desktop shortcut goes to the running instance; this process starts nothing of its own.
int hand_over(const command_line::Parsed& parsed, const app_context::AppContext& context,
              const std::vector<std::string>& arguments) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return app::gtk::hand_over_shortcut(
      *parsed.shortcut,
      {.app_id = context.identity.identifier, .executable = ec ? std::filesystem::path(arguments[0]) : self});
}

// What the primary instance builds once GTK is up, kept until the process ends. The members go
// in the reverse of their order here, the running app before the platform it uses.
struct Primary {
  Primary(const app_context::AppContext& context, app::EventEmitter& emitter, app::CommandDispatcher& dispatcher,
          TaskPool& pool)
      : context(context), emitter(emitter), dispatcher(dispatcher), pool(pool) {}
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  const app_context::AppContext& context;
  app::EventEmitter& emitter;
  app::CommandDispatcher& dispatcher;
  TaskPool& pool;
  app::gtk::AudioServerAddress audio;
  app::gtk::Shell* shell = nullptr;
  std::unique_ptr<app::gtk::GtkShellSurface> surface;
  std::unique_ptr<app::gtk::DarkPreference> dark_preference;
  std::unique_ptr<app::setup::RunningApp> running;
  platform::Platform platform;
  // Stopped when the loop has ended: from then on nothing waits for an answer, a request or a
  // sleep, so the process ends within seconds.
  std::stop_source shutdown;
  // Asked from any thread; the loop ends on the main thread like a quit from the tray.
  std::shared_ptr<restart::Restart> restart = std::make_shared<restart::Restart>(
      [this] { shell->main_thread().post([shell = shell] { shell->quit_for_real(); }); });
  std::unique_ptr<session_audio::Server> audio_server;
};

// The page's window: its shell operations with the updater's and the restart's among them.
app::gtk::WindowOptions window_options(Primary& p) {
  auto window = app::gtk::page_window_options(p.context, p.audio);
  auto operations = *window.operations;
  updater::add_shell_operations(
      operations,
      updater::make_shell_operation_deps(
          {.process = p.platform.process_control}, p.restart, p.pool,
          [&emitter = p.emitter](std::string_view event, const json::Json& payload) { emitter.emit(event, payload); },
          p.shutdown.get_token()));
  window.operations = std::make_shared<const shell::Operations>(std::move(operations));
  return window;
}

// Only the primary gets here (its registration runs it): a second launch hands over and builds
// nothing, no log and no server.
void start_primary(Primary& p) {
  app::gtk::Shell& shell = *p.shell;
  app::open_diagnostic_log();
  log::line("STARTUP", "Parlix {} starting", PARLIX_VERSION);
  p.audio_server = start_session_audio(p.audio);
  p.platform = platform::make_linux_platform(p.shutdown.get_token());
  // Before the window, so the page's first look already follows the desktop where it can.
  p.dark_preference = std::make_unique<app::gtk::DarkPreference>(p.platform.color_scheme);
  shell.set_window_options(window_options(p));
  // The web engine's processes start and load the page while the rest is set up; the page's
  // commands are taken from the loop, once everything below is there.
  shell.build_window();
  p.surface = std::make_unique<app::gtk::GtkShellSurface>(shell);
  p.running = app::setup::run_setup({
      .platform = p.platform,
      .config_dir = config_dir::user_config_dir(),
      .cache_dir = config_dir::app_dir(config_dir::user_cache_dir()),
      .emitter = p.emitter,
      .main_thread = shell.main_thread(),
      .dispatcher = p.dispatcher,
      .shell = *p.surface,
      .auto_start = app::setup::xdg_auto_start(p.platform.process_control),
      .restart = p.restart,
      .http = &http::HTTP_CLIENT(),
      .audio_base_url = p.audio.base_url,
      .shutdown = p.shutdown,
  });
}

app::gtk::ShellOptions shell_options(Primary& p) {
  app::gtk::ShellOptions options;
  options.app_id = std::string(p.context.identity.identifier);
  options.on_shortcut = [&p](hotkeys::ShortcutAction action) {
    if (p.running) p.running->shortcut(action);
  };
  options.on_started = [&p] { start_primary(p); };
  return options;
}

// After the loop: a restart starts this executable anew in place of the process; otherwise, or
// when that could not start, the process ends as after a quit.
int end_run(Primary& p, app::gtk::Shell& shell, int status, const std::vector<std::string>& arguments) {
  if (p.restart->requested() && p.platform.process_control) {
    (void)app::setup::restart_in_place(std::move(p.running), *p.platform.process_control, arguments, [&] {
      p.audio_server.reset();
      shell.release_instance();
    });
  }
  p.running.reset();
  log::line("STARTUP", "Parlix exiting with status {}", status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  heap::limit_retained_memory();
  const std::vector<std::string> arguments(argv, argv + argc);
  // --help and --version answer before anything starts, without a display.
  const auto parsed = command_line::parse(std::span(arguments).subspan(argc > 0 ? 1 : 0));
  if (const int status = command_line::handle(parsed, "parlix"); status >= 0) return status;
  app::EventEmitter emitter;
  auto pool = std::make_unique<TaskPool>();
  app::CommandDispatcher dispatcher(*pool);

  const auto context = app_context::build_app_context();
  if (!context) {
    log::line("STARTUP", "the embedded page is broken: {}", app_context::to_string(context.error()));
    return 1;
  }
  if (parsed.action == command_line::Action::shortcut) return hand_over(parsed, *context, arguments);

  Primary primary(*context, emitter, dispatcher, *pool);
  app::gtk::Shell shell(shell_options(primary), dispatcher, emitter);
  primary.shell = &shell;
  if (shell.register_instance() == app::gtk::Instance::secondary) return shell.run();

  // Quit, SIGTERM, logout and restart all end the loop here: what waits is told to stop (an open
  // file chooser answers "cancelled"), and a running meeting recording is finished (last piece,
  // MP3, front matter) before anything goes away.
  shell.add_shutdown_hook([&primary] {
    primary.shutdown.request_stop();
    if (primary.running) primary.running->shut_down();
    primary.dark_preference.reset();
  });

  const int status = shell.run();
  // Also when the loop ended without its shutdown hook (the session bus went away).
  primary.shutdown.request_stop();
  // Command tasks may still answer; they post to the shell's queue, which outlives them.
  pool.reset();
  return end_run(primary, shell, status, arguments);
}

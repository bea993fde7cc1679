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

// The page plays session audio from a loopback server; without it the page still runs.
std::unique_ptr<parlix::session_audio::Server> start_session_audio(parlix::app::gtk::AudioServerAddress& address) {
  using namespace parlix;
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

}  // namespace

int main(int argc, char** argv) {
  using namespace parlix;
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

  // A desktop shortcut goes to the running instance; this process starts nothing of its own.
  if (parsed.action == command_line::Action::shortcut) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return app::gtk::hand_over_shortcut(
        *parsed.shortcut,
        {.app_id = context->identity.identifier, .executable = ec ? std::filesystem::path(arguments[0]) : self});
  }

  app::gtk::AudioServerAddress audio;
  app::gtk::Shell* shell_ptr = nullptr;
  std::unique_ptr<app::gtk::GtkShellSurface> surface;
  std::unique_ptr<app::gtk::DarkPreference> dark_preference;
  std::unique_ptr<app::setup::RunningApp> running;
  platform::Platform platform;
  // Stopped when the loop has ended: from then on nothing waits for an answer, a request or a
  // sleep, so the process ends within seconds.
  std::stop_source shutdown;
  // Asked from any thread; the loop ends on the main thread like a quit from the tray.
  const auto restart = std::make_shared<restart::Restart>(
      [&shell_ptr] { shell_ptr->main_thread().post([shell = shell_ptr] { shell->quit_for_real(); }); });
  app::gtk::ShellOptions options;
  options.app_id = std::string(context->identity.identifier);
  options.on_shortcut = [&running](hotkeys::ShortcutAction action) {
    if (running) running->shortcut(action);
  };
  std::unique_ptr<session_audio::Server> audio_server;
  // Only the primary gets here (its registration runs it): a second launch hands over and builds
  // nothing, no log and no server.
  options.on_started = [&] {
    app::gtk::Shell& shell = *shell_ptr;
    app::open_diagnostic_log();
    log::line("STARTUP", "Parlix {} starting", PARLIX_VERSION);
    audio_server = start_session_audio(audio);
    platform = platform::make_linux_platform(shutdown.get_token());
    // Before the window, so the page's first look already follows the desktop where it can.
    dark_preference = std::make_unique<app::gtk::DarkPreference>(platform.color_scheme);
    auto window = app::gtk::page_window_options(*context, audio);
    auto operations = *window.operations;
    updater::add_shell_operations(
        operations, updater::make_shell_operation_deps(
                        {.process = platform.process_control}, restart, *pool,
                        [&emitter](std::string_view event, const json::Json& payload) { emitter.emit(event, payload); },
                        shutdown.get_token()));
    window.operations = std::make_shared<const shell::Operations>(std::move(operations));
    shell.set_window_options(std::move(window));
    // The web engine's processes start and load the page while the rest is set up; the page's
    // commands are taken from the loop, once everything below is there.
    shell.build_window();
    surface = std::make_unique<app::gtk::GtkShellSurface>(shell);
    running = app::setup::run_setup({
        .platform = platform,
        .config_dir = config_dir::user_config_dir(),
        .emitter = emitter,
        .main_thread = shell.main_thread(),
        .dispatcher = dispatcher,
        .shell = *surface,
        .auto_start = app::setup::xdg_auto_start(platform.process_control),
        .restart = restart,
        .http = &http::HTTP_CLIENT(),
        .audio_base_url = audio.base_url,
        .shutdown = shutdown,
    });
  };
  app::gtk::Shell shell(options, dispatcher, emitter);
  shell_ptr = &shell;
  if (shell.register_instance() == app::gtk::Instance::secondary) return shell.run();

  // Quit, SIGTERM, logout and restart all end the loop here: what waits is told to stop (an open
  // file chooser answers "cancelled"), and a running meeting recording is finished (last piece,
  // MP3, front matter) before anything goes away.
  shell.add_shutdown_hook([&running, &shutdown, &dark_preference] {
    shutdown.request_stop();
    if (running) running->shut_down();
    dark_preference.reset();
  });

  const int status = shell.run();
  // Also when the loop ended without its shutdown hook (the session bus went away).
  shutdown.request_stop();
  // Command tasks may still answer; they post to the shell's queue, which outlives them.
  pool.reset();
  if (restart->requested() && platform.process_control) {
    (void)app::setup::restart_in_place(std::move(running), *platform.process_control, arguments, [&] {
      audio_server.reset();
      shell.release_instance();
    });
    // Still here: the new process could not start; this one ends as after a quit.
  }
  running.reset();
  log::line("STARTUP", "Parlix exiting with status {}", status);
  return status;
}

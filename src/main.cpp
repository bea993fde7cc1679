// Parlix start-up: the single-instance check, the diagnostic log, the command dispatcher and
// the event emitter, then the GTK shell's run loop until a real quit.
#include <chrono>
#include <memory>

#include "app/bridge/app_context.h"
#include "app/commands/command_dispatcher.h"
#include "app/commands/page_commands.h"
#include "library/config_dir.h"
#include "library/session_files.h"
#include "recording/recording_state.h"
#include "recording/sounds.h"
#include "app/diagnostic_log.h"
#include "app/bridge/event_emitter.h"
#include "app/gtk/page_window.h"
#include "app/gtk/shell.h"
#include "app/bridge/page_scheme.h"
#include "app/session_audio.h"
#include "app/settings_snapshot.h"
#include "app/tray/tray_controller.h"
#include "app/gtk/tray_indicator.h"
#include "app/session_audio_server.h"
#include "app/shell_app_handle.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "platform/platform.h"

int main() {
  using namespace parlix;
  app::EventEmitter emitter;
  auto pool = std::make_unique<TaskPool>();
  app::CommandDispatcher dispatcher(*pool);

  const auto context = app_context::build_app_context();
  if (!context) {
    log::line("STARTUP", "the embedded page is broken: {}", app_context::to_string(context.error()));
    return 1;
  }
  // The page plays session audio from this loopback server; without it the page still runs.
  auto audio_server = session_audio::Server::create(
      [] { return session_audio::storage_dir_from_settings(app::user_settings_file()); },
      std::string(page_scheme::kOrigin));
  app::gtk::AudioServerAddress audio;
  if (audio_server)
    audio = {(*audio_server)->origin(), (*audio_server)->base_url()};
  else
    log::line("audiostream", "session audio unavailable: {}", audio_server.error());

  app::gtk::Shell* shell_ptr = nullptr;
  std::unique_ptr<tray::TrayController> tray;
  app::gtk::ShellOptions options;
  options.app_id = std::string(context->identity.identifier);
  options.window = app::gtk::page_window_options(*context, audio);
  options.on_started = [&shell_ptr, &tray, &emitter] {
    app::gtk::Shell& shell = *shell_ptr;
    tray->attach(app::gtk::create_tray_indicator([&shell, &emitter](std::string_view id) {
      const auto show = [&shell] { g_application_activate(G_APPLICATION(shell.application())); };
      switch (tray::menu_choice(id)) {
        case tray::MenuChoice::show: return show();
        case tray::MenuChoice::toggle: return emitter.emit("hotkey-toggle", nullptr);
        case tray::MenuChoice::settings:
          emitter.emit("open-settings", nullptr);
          return show();
        case tray::MenuChoice::quit: return shell.quit_for_real();
        case tray::MenuChoice::none: return;
      }
    }));
    tray->update_language(app::settings_snapshot(app::user_settings_file()).language);
    tray->refresh_menu(false);
    tray->reset();
    tray->start_animation();
  };
  app::gtk::Shell shell(options, dispatcher, emitter);
  shell_ptr = &shell;
  tray = std::make_unique<tray::TrayController>(shell.main_thread(), emitter,
                                                [] { return app::settings_snapshot(app::user_settings_file()); });
  // A second launch only hands over to the running instance, and so never touches its log.
  if (shell.register_instance() == app::gtk::Instance::secondary) return shell.run();

  app::open_diagnostic_log();
  log::line("STARTUP", "Parlix {} starting", PARLIX_VERSION);

  app::ShellAppHandle app_handle(emitter, [&shell] { return shell.main_window_focused(); }, tray.get());

  auto commands = std::make_shared<app::commands::CommandContext>();
  commands->platform = platform::make_linux_platform();
  commands->app = &app_handle;
  commands->config_dir = config_dir::user_config_dir();
  // The handle outlives every recording thread: main waits for them before it returns.
  const std::shared_ptr<platform::AppHandle> handle(std::shared_ptr<void>(), &app_handle);
  commands->recording = recording::AppState::create(
      {.app = handle,
       .settings = std::make_shared<settings::SettingsFile>(commands->settings_file()),
       .start_capture = recording::platform_capture(commands->platform.audio_input, commands->platform.system_audio,
                                                    real_clock()),
       .play_toggle_sound = [cues = commands->platform.cue_player] { sounds::play_wav_async(*cues, sounds::Sound::toggle); },
       .current_language = [] { return lang_state::CURRENT_LANG().current(); }});
  const auto storage = session_files::get_storage_dir(app::settings_snapshot(app::user_settings_file()).storage_path);
  commands->summary_queue = summaries::SummaryQueue::create(storage);
  commands->upgrade_queue = upgrades::UpgradeQueue::create(storage);
  auto activation_marker = std::make_shared<activation::Marker>(commands->credentials());
  activation_marker->set_app_handle(&app_handle);
  app_handle.set_activation_marker(activation_marker);
  // The page's player asks get_audio_url for the loopback server's address of a session's audio.
  commands->audio_base_url = audio.base_url;
  app::commands::register_page_commands(dispatcher, commands);

  const int status = shell.run();
  commands->recording->stop_and_finish(std::chrono::minutes(3));
  // Command tasks may still answer; they post to the shell's queue, which outlives them.
  pool.reset();
  log::line("STARTUP", "Parlix exiting with status {}", status);
  return status;
}

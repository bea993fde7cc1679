#include "app/setup/setup_step.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "app/account/activation.h"
#include "app/commands/page_commands.h"
#include "app/commands/session_commands.h"
#include "app/settings_snapshot.h"
#include "app/setup/shell_app_handle.h"
#include "app/system/startup.h"
#include "app/tray/tray_menu.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "base/temp_dir.h"
#include "base/thread_priority.h"
#include "base/try.h"
#include "jobs/session_rename.h"
#include "jobs/summary_config.h"
#include "jobs/summary_queue.h"
#include "jobs/summary_worker.h"
#include "jobs/upgrade_queue.h"
#include "jobs/upgrade_worker.h"
#include "jobs/vertex_job_config.h"
#include "library/credentials.h"
#include "library/list_file.h"
#include "library/session_files.h"
#include "library/settings_file.h"
#include "parlix_resources.h"
#include "recording/clipboard.h"
#include "recording/hotkey_manager.h"
#include "recording/kept_pieces.h"
#include "recording/lang_state.h"
#include "recording/meeting_recording.h"
#include "recording/piece_transcriber.h"
#include "recording/session_salvage.h"
#include "recording/workers.h"
#include "speech/prompt_cache.h"
#include "speech/warmup.h"

namespace parlix::app::setup {

// Members are declared in start order and torn down in the order ~RunningApp spells out.
struct RunningApp::Parts {
  std::stop_source shutdown;
  // Shared only with the job that attaches it on the main thread, which may run after the run ended.
  std::shared_ptr<tray::TrayController> tray;
  // Cut before the tray goes, so a thread that outlives the run finds no outlet.
  std::shared_ptr<ShellAppHandle> app;
  std::shared_ptr<const settings::SettingsFile> settings;
  // Short background jobs (the push-to-talk warm-ups); joined at the end.
  std::unique_ptr<TaskPool> background = std::make_unique<TaskPool>(4);
  std::vector<std::jthread> startup_tasks;
  std::shared_ptr<upgrades::UpgradeQueue> upgrade_queue;
  std::jthread upgrade_worker;
  std::shared_ptr<summaries::SummaryQueue> summary_queue;
  std::unique_ptr<summaries::SummaryWorker> summary_worker;
  std::unique_ptr<clipboard::DesktopPaster> paster;
  std::unique_ptr<dictation::DictationContext> dictation;
  std::optional<hotkeys::HotkeyManager> hotkeys;
  std::vector<std::jthread> hotkey_workers;
  // The owed pieces of every folder a recording started in, and the events that try them again.
  std::shared_ptr<recording::KeptPieces> kept_pieces;
  // Until the start's salvage is done.
  std::shared_ptr<std::atomic<bool>> salvaging = std::make_shared<std::atomic<bool>>(true);
  EventEmitter* emitter = nullptr;
  std::vector<EventEmitter::ListenerId> listeners;
};

namespace {

const EmbeddedFile& app_icon() {
  static const EmbeddedFile* icon = resources::find("/app-icon.png");
  return *icon;
}

// Step 2: warm-up, keep-alive and the prompt-template cache, none waited for.
void start_network_tasks(RunningApp::Parts& parts, http::HttpClient& http, Clock& clock) {
  parts.startup_tasks.emplace_back([&http](std::stop_token stop) {
    warmup::warmup_connection(http, stop);
    log::line("SETUP", "HTTP warmup done");
  });
  parts.startup_tasks.emplace_back(
      [&http, &clock](std::stop_token stop) { warmup::run_keepalive_loop(http, clock, stop); });
  parts.startup_tasks.emplace_back([&clock](std::stop_token stop) {
    if (auto stored = prompt_cache::fetch_and_store(clock, stop))
      log::line("SETUP", "Prompt cache refreshed ({} entries)", *stored);
    else
      log::line("SETUP", "Prompt cache refresh skipped: {}", stored.error());
  });
}

// Step 4: switches start at login on once per settings file, and later, while it is on, writes
// its entry again for the binary of this start. The marker is saved only over a file that
// loaded: a file that could not be read is never replaced by the defaults.
void default_auto_start(settings::Settings& s, bool loaded, const settings::SettingsFile& file,
                        const std::optional<AutoStart>& auto_start) {
  if (!auto_start) return;
  if (s.auto_start_defaulted) {
    // While it is on, the entry names the binary of this start: a moved or deleted build no
    // longer leaves login start pointing nowhere.
    if (!auto_start->is_enabled()) return;
    if (auto set = auto_start->set(true); !set) log::line("SETUP", "Could not refresh auto-start: {}", set.error());
    return;
  }
  if (!auto_start->is_enabled()) {
    if (auto set = auto_start->set(true))
      log::line("SETUP", "auto-start enabled by default (one-time)");
    else
      log::line("SETUP", "Could not enable auto-start: {}", set.error());
  }
  s.auto_start_defaulted = true;
  if (!loaded) return;
  if (auto saved = file.save_settings(s); !saved)
    log::line("SETUP", "Could not persist auto_start_defaulted marker: {}", saved.error().message);
}

// Step 8: keys an older version left in the settings file go into the credential store.
void migrate_legacy_keys(settings::Settings& s, bool loaded, const settings::SettingsFile& file) {
  const auto migration = file.credentials().migrate_from_settings(s.api_key_groq, s.api_key_openai, s.api_key_gemini);
  if (!migration.moved()) return;
  s.api_key.clear();
  s.api_key_groq.clear();
  s.api_key_openai.clear();
  s.api_key_gemini.clear();
  if (loaded) (void)file.save_settings(s);
  log::line("SETUP", "API keys migrated to secret service");
}

void on_tray_choice(std::string_view id, ShellSurface& shell, platform::AppHandle& app) {
  switch (tray::menu_choice(id)) {
    case tray::MenuChoice::show: return shell.show_main();
    case tray::MenuChoice::toggle: return app.emit_hotkey_toggle();
    case tray::MenuChoice::settings: app.emit("open-settings", nullptr); return shell.show_main();
    case tray::MenuChoice::quit: return shell.quit();
    case tray::MenuChoice::none: return;
  }
}

// Step 1: the application handle for the first-steps progress and the notifications, with the
// tray controller, which follows the core's events from the first one on (its item comes in
// start_tray).
std::shared_ptr<ShellAppHandle> make_app_handle(RunningApp::Parts& parts, const SetupInputs& in) {
  const std::filesystem::path settings_path = parts.settings->settings_path();
  parts.tray = std::make_shared<tray::TrayController>(in.main_thread, in.emitter,
                                                      [settings_path] { return settings_snapshot(settings_path); });
  ShellSurface& shell = in.shell;
  auto app = std::make_shared<ShellAppHandle>(
      in.emitter, [&shell] { return shell.main_window_focused(); }, parts.tray.get(), in.platform.notifier,
      [&shell] { return shell.main_window_seen(); });
  auto marker = std::make_shared<activation::Marker>(credentials::Credentials(in.platform.credentials, in.config_dir));
  marker->set_app_handle(app.get());
  app->set_activation_marker(marker);
  parts.app = app;
  return app;
}

// Step 3: the settings; the defaults when the file cannot be read.
struct LoadedSettings {
  settings::Settings values;
  bool loaded = false;
};

LoadedSettings load_settings(const settings::SettingsFile& file) {
  auto loaded = file.load_settings();
  if (!loaded) return {};
  return {std::move(*loaded), true};
}

// Steps 5-7: the storage folder, and the upgrade and summary queues in it with their workers;
// both read the language when a job runs.
void start_job_workers(RunningApp::Parts& parts, ShellAppHandle& app, const settings::Settings& s, Clock& clock) {
  const auto storage = session_files::get_storage_dir(s.storage_path);
  (void)session_files::ensure_storage_dir(storage);
  const auto language = [settings = parts.settings] {
    auto now = settings->load_settings();
    return now ? now->language : std::string("en");
  };

  parts.upgrade_queue = upgrades::UpgradeQueue::create(storage, clock);
  parts.upgrade_worker =
      upgrades::spawn_worker(app, parts.upgrade_queue, upgrades::vertex_config_builder(parts.settings), language);
  log::line("SETUP", "Upgrade worker spawned");

  parts.summary_queue = summaries::SummaryQueue::create(storage);
  parts.summary_worker = summaries::spawn_worker(summaries::SummaryWorkerContext{
      .app = &app,
      .queue = parts.summary_queue,
      .upgrades = parts.upgrade_queue,
      .language = language,
      .fetch_transcript =
          [storage](std::string_view id) { return summaries::fetch_transcript_for_session(storage, id); },
      .build_config =
          [settings = parts.settings](std::string_view vendor, std::string_view model) {
            return summaries::build_summary_llm_config(*settings, vendor, model);
          },
      .clock = &clock,
  });
  log::line("SETUP", "Summary worker spawned");
}

// Tries the kept pieces again, unless the start's salvage still runs: a run then could send and
// remove the pieces the salvage is cutting into their folder. The salvage tries them once done.
std::function<void()> kept_pieces_nudge(const RunningApp::Parts& parts) {
  return [kept = std::weak_ptr(parts.kept_pieces), salvaging = parts.salvaging] {
    if (salvaging->load()) return;
    if (auto k = kept.lock()) k->nudge();
  };
}

// A run that was killed left its private temporary folder, and a recording it ran a session
// without front matter or without a transcript; a run that ended while pieces' texts were still
// owed left those pieces kept. The folders go. The storage folder's names are listed now, before
// a recording or an import of this run can add to them (a folder found all finished at the stamp
// it still has is not listed at all); its transcripts are read, and the sessions finished, in
// the background, front matter first, then the kept pieces of every folder known.
void salvage_dead_runs(RunningApp::Parts& parts, const settings::Settings& s, const SetupInputs& in, Clock& clock) {
  const auto& cache_dir = in.cache_dir;
  if (const auto removed = remove_dead_run_folders(in.run_folders))
    log::line("SETUP", "Removed {} temporary folder(s) of ended runs", removed);
  const auto storage = session_files::get_storage_dir(s.storage_path);
  const std::filesystem::path record = cache_dir.empty() ? std::filesystem::path() : cache_dir / "salvage-checked";
  std::optional<recording::SalvageScan> scan;
  if (!recording::found_finished_unchanged(record, storage))
    scan = recording::SalvageScan::take(storage, clock.wall_now());
  if (const auto rejoined = scan ? scan->rejoin_renamed_audio() : 0)
    log::line("SETUP", "Rejoined {} recording(s) cut short in a rename", rejoined);
  parts.startup_tasks.emplace_back([storage, record, scan = std::move(scan), language = s.language,
                                    kept = parts.kept_pieces, salvaging = parts.salvaging,
                                    &clock](std::stop_token stop) {
    thread_priority::yield_to_others();
    const auto ids = scan ? scan->unfinished(stop) : std::vector<std::string>{};
    if (ids && !ids->empty()) {
      log::line("SETUP", "{} unfinished recording(s) to salvage", ids->size());
      // Theirs until the salvage is done; their folder is remembered with the kept pieces'.
      std::vector<session_files::SessionIdClaims::Claim> claims;
      for (const auto& id : *ids) claims.push_back(kept->own(storage, id));
      recording::salvage_sessions(storage, *ids, language, recording::decoded_length(), clock, stop);
    } else if (ids && scan) {
      scan->note_all_finished(record);
    }
    // The listing's and the reads' blocks are free now; most of them stay unused.
    heap::release_free_memory();
    salvaging->store(false);
    if (!stop.stop_requested()) kept->nudge();
  });
}

// The owed pieces are tried again when a key is stored (the commands' hook) and whenever a
// transcription succeeds: a recording's piece or a dictation.
void start_kept_pieces(RunningApp::Parts& parts, EventEmitter& emitter, Clock& clock) {
  parts.kept_pieces = std::make_shared<recording::KeptPieces>(recording::KeptPieces::Services{
      .settings = parts.settings, .app = parts.app, .clock = &clock, .piece_timeout = recording::kChunkTimeout});
  parts.emitter = &emitter;
  for (const char* succeeded : {"transcription", "ptt-result"})
    parts.listeners.push_back(emitter.listen(succeeded, [nudge = kept_pieces_nudge(parts)](const Event&) { nudge(); }));
}

// The state of the recording commands; its pieces go to the private temporary folder.
std::shared_ptr<recording::AppState> make_recording_state(const RunningApp::Parts& parts, const SetupInputs& in,
                                                          std::shared_ptr<ShellAppHandle> app,
                                                          lang_state::CurrentLang& lang) {
  Clock& clock = *in.clock;
  auto cues = in.platform.cue_player;
  // A finished recording's title moves its session's jobs too (a summary or an upgrade may
  // have been started on it while it was being finished).
  auto rename = [jobs = jobs::SessionJobs{parts.summary_queue, parts.upgrade_queue}, app](
                    const std::filesystem::path& folder, const std::string& id,
                    const std::string& title) -> std::expected<std::string, std::string> {
    auto renamed = TRY(jobs::rename_session(jobs, folder, id, title, "auto"));
    jobs::emit_moved_upgrades(*app, jobs, renamed);
    return renamed.id;
  };
  // The level meter on screen wants the microphone's sound often; a hidden window does not.
  std::function<bool()> watched = [app] { return app->main_window_seen(); };
  return recording::AppState::create(recording::RecordingServices{
      .app = std::move(app),
      .settings = parts.settings,
      .start_capture =
          recording::platform_capture(in.platform.audio_input, in.platform.system_audio, clock, std::move(watched)),
      .clock = &clock,
      .cues = cues,
      .current_language = [&lang] { return lang.current(); },
      .chunk_folder = recording::default_chunk_folder(),
      .rename_session = std::move(rename),
      .kept_pieces = parts.kept_pieces,
  });
}

// Steps 11-12: the hotkeys, and the push-to-talk, language-toggle and re-paste workers they feed.
void start_hotkeys(RunningApp::Parts& parts, const SetupInputs& in, const settings::Settings& s,
                   const std::shared_ptr<ShellAppHandle>& app, lang_state::CurrentLang& lang, http::HttpClient& http,
                   const std::filesystem::path& temp, dictation::LastText& last) {
  log::line("SETUP", "Toggle hotkey: '{}'", s.hotkey_toggle);
  log::line("SETUP", "PTT hotkey: '{}'", s.hotkey_push_to_talk);
  log::line("SETUP", "Repaste hotkey: '{}'", s.hotkey_repaste);
  log::line("SETUP", "Lang toggle hotkey: '{}'", s.hotkey_translate_ptt);
  auto [ptt_tx, ptt_rx] = channel<hotkeys::PttEvent>();
  auto [repaste_tx, repaste_rx] = channel<hotkeys::Repaste>();
  auto [lang_tx, lang_rx] = channel<hotkeys::LangToggle>();
  parts.hotkeys.emplace(hotkeys::HotkeyManager::register_hotkeys(
      *in.platform.global_keys,
      {.toggle = s.hotkey_toggle,
       .push_to_talk = s.hotkey_push_to_talk,
       .repaste = s.hotkey_repaste,
       .lang = s.hotkey_translate_ptt},
      std::move(ptt_tx), std::move(repaste_tx), std::move(lang_tx), [app] { app->emit_hotkey_toggle(); }));
  // The tray names the hotkeys only where they arrive: read here, or bound by the desktop's own
  // shortcut on the same keys (the lines the settings view gives for sway).
  const bool sway =
      in.platform.permission_probe && in.platform.permission_probe->session().desktop == platform::Desktop::sway;
  parts.tray->set_shortcut_keys(tray::shortcut_keys(parts.hotkeys->watching(), sway));

  Clock& clock = *in.clock;
  auto cues = in.platform.cue_player;
  parts.paster = std::make_unique<clipboard::DesktopPaster>(*in.platform.paste_target, clock);
  parts.dictation = std::make_unique<dictation::DictationContext>(dictation::DictationContext{
      .app = *app,
      .audio_input = *in.platform.audio_input,
      .cues = *cues,
      .paster = *parts.paster,
      .settings = *parts.settings,
      .lang = lang,
      .http = http,
      .clock = clock,
      // The pool ends after the worker that calls this; a warm-up in it ends with the shutdown.
      .start_warmup =
          [pool = parts.background.get(), &http, stop = parts.shutdown.get_token()] {
            pool->spawn([&http, stop] { warmup::warmup_connection(http, stop); });
          },
      .temp_folder = temp,
      .shutdown = parts.shutdown.get_token(),
  });
  parts.hotkey_workers.emplace_back([ctx = parts.dictation.get(), rx = std::move(ptt_rx), &last]() mutable {
    dictation::ptt_worker(*ctx, std::move(rx), last);
  });
  parts.hotkey_workers.emplace_back([rx = std::move(lang_rx), app, &lang, cues]() mutable {
    workers::language_toggle_worker(std::move(rx), *app, lang, *cues);
  });
  parts.hotkey_workers.emplace_back([rx = std::move(repaste_rx), &last, paster = parts.paster.get()]() mutable {
    workers::repaste_worker(std::move(rx), last, *paster);
  });
}

// Steps 14-16: the tray item (made on the main thread), its menu in the "start" form, language,
// idle icon and animation. Its listeners were registered with the controller in step 1.
void start_tray(RunningApp::Parts& parts, const SetupInputs& in, const std::shared_ptr<ShellAppHandle>& app,
                const std::string& language) {
  ShellSurface& shell = in.shell;
  in.main_thread.post([weak = std::weak_ptr(parts.tray), &shell, app] {
    if (const auto tray = weak.lock())
      tray->attach(shell.create_tray_item([&shell, app](std::string_view id) { on_tray_choice(id, shell, *app); }));
  });
  app->update_tray_language(language);
  parts.tray->refresh_menu(false);
  parts.tray->reset();
  parts.tray->start_animation();
}

// The page's commands, over the state made in the steps before.
std::shared_ptr<commands::CommandContext> register_commands(const SetupInputs& in, const RunningApp::Parts& parts,
                                                            ShellAppHandle& app, lang_state::CurrentLang& lang,
                                                            std::shared_ptr<recording::AppState> recording,
                                                            std::shared_ptr<dictation::LastText> last_dictation) {
  auto context = std::make_shared<commands::CommandContext>();
  context->platform = in.platform;
  context->app = &app;
  context->config_dir = in.config_dir;
  if (!in.cache_dir.empty())
    context->library = std::make_shared<sessions::SessionLibrary>(real_clock(), spare_cores(), in.cache_dir);
  context->clock = in.clock;
  context->audio_base_url = in.audio_base_url;
  context->recording = std::move(recording);
  context->lang = &lang;
  context->summary_queue = parts.summary_queue;
  context->upgrade_queue = parts.upgrade_queue;
  context->last_dictation = std::move(last_dictation);
  context->restart = in.restart;
  context->shutdown = parts.shutdown.get_token();
  context->credentials_stored = kept_pieces_nudge(parts);
  commands::register_page_commands(in.dispatcher, context);
  return context;
}

}  // namespace

AutoStart xdg_auto_start(const std::shared_ptr<platform::ProcessControl>& process) {
  return AutoStart{
      .is_enabled = [] { return startup::is_auto_start_enabled(); },
      .set = [process](bool enable) { return startup::set_auto_start(enable, *process); },
  };
}

RunningApp::RunningApp() : parts_(std::make_unique<Parts>()) {}

recording::KeptPieces& RunningApp::kept_pieces() const { return *parts_->kept_pieces; }

RunningApp::~RunningApp() {
  // Nothing may still be recording once the services below are gone.
  shut_down();
  // The hotkey sources hold the only senders: dropping them ends the three workers.
  parts_->hotkeys.reset();
  parts_->hotkey_workers.clear();
  parts_->upgrade_worker = {};
  parts_->summary_worker.reset();
  parts_->startup_tasks.clear();
  for (const auto id : parts_->listeners) parts_->emitter->unlisten(id);
  parts_->kept_pieces.reset();
  parts_->background.reset();
  // Last, before the tray (and, in the caller, the emitter and the window) go.
  if (parts_->app) parts_->app->disconnect();
}

void RunningApp::shortcut(hotkeys::ShortcutAction action) {
  if (auto& manager = parts_->hotkeys) manager->shortcut(action);
}

bool RunningApp::shut_down(std::chrono::milliseconds timeout) {
  if (finished_) return *finished_;
  parts_->shutdown.request_stop();
  // Their requests and sleeps end now, not after the recording below has finished.
  parts_->upgrade_worker.request_stop();
  if (parts_->summary_worker) parts_->summary_worker->request_stop();
  for (auto& task : parts_->startup_tasks) task.request_stop();
  if (parts_->kept_pieces) parts_->kept_pieces->stop();
  if (!app_state_) return *(finished_ = true);
  const bool recording = app_state_->get_recording_state();
  if (recording) log::line("SETUP", "finishing the running recording before exit");
  const bool finished = app_state_->stop_and_finish(timeout);
  if (!finished) log::line("SETUP", "the recording did not finish within {} s", timeout.count() / 1000);
  return *(finished_ = finished);
}

std::unique_ptr<RunningApp> run_setup(SetupInputs in) {
  heap::limit_retained_memory();
  std::unique_ptr<RunningApp> running(new RunningApp());
  auto& parts = *running->parts_;
  parts.shutdown = in.shutdown;
  Clock& clock = *in.clock;
  http::HttpClient& http = in.http ? *in.http : http::HTTP_CLIENT();
  parts.settings = std::make_shared<const settings::SettingsFile>(in.config_dir, in.platform.credentials);

  auto app = make_app_handle(parts, in);
  running->tray_ = parts.tray.get();
  running->app_ = app;
  start_network_tasks(parts, http, clock);
  auto [s, settings_loaded] = load_settings(*parts.settings);
  // Saves a kill cut short leave their temporary files beside config.json and the lists.
  parts.settings->remove_leftover_save();
  list_file::remove_leftover_saves(session_files::get_storage_dir(s.storage_path));
  default_auto_start(s, settings_loaded, *parts.settings, in.auto_start);
  start_job_workers(parts, *app, s, clock);
  start_kept_pieces(parts, in.emitter, clock);
  salvage_dead_runs(parts, s, in, clock);
  migrate_legacy_keys(s, settings_loaded, *parts.settings);
  // Step 9: the window icon.
  in.shell.set_window_icon(app_icon().bytes);
  // Step 10: the dictation language.
  auto& lang = lang_state::CURRENT_LANG();
  lang.set_from_settings(s.language, s.translate_language);

  const std::filesystem::path temp = private_temp_folder();
  running->app_state_ = make_recording_state(parts, in, app, lang);
  running->last_dictation_ = std::make_shared<dictation::LastText>();
  start_hotkeys(parts, in, s, app, lang, http, temp, *running->last_dictation_);
  // Step 13: closing `main` only hides it, the shell's own window rule.
  start_tray(parts, in, app, s.language);

  running->commands_ = register_commands(in, parts, *app, lang, running->app_state_, running->last_dictation_);
  // The library's list, made while the window loads its page, whose first ask is for it.
  parts.startup_tasks.emplace_back(
      [commands = running->commands_](std::stop_token) { commands::prepare_session_list(*commands); });
  return running;
}

std::string restart_in_place(std::unique_ptr<RunningApp> running, platform::ProcessControl& process,
                             const std::vector<std::string>& arguments, const std::function<void()>& release) {
  // Its end finishes a running recording first.
  running.reset();
  if (release) release();
  return restart::replace_process(process, arguments);
}

}  // namespace parlix::app::setup

#pragma once
// What the page's command bodies share: the platform facilities, the shell's handle, where the
// configuration lives, and the process-wide state the commands write for the dictation and
// recording threads. Built once at start-up (or by a test) and held by every registered body.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "app/commands/command_args.h"
#include "app/commands/command_dispatcher.h"
#include "app/system/restart.h"
#include "base/clock.h"
#include "base/task_pool.h"
#include "base/try.h"
#include "jobs/summary_queue.h"
#include "jobs/upgrade_queue.h"
#include "library/choosers.h"
#include "library/session_id_claims.h"
#include "library/session_library.h"
#include "library/settings_file.h"
#include "platform/app_handle.h"
#include "platform/platform.h"
#include "recording/dictation.h"
#include "recording/lang_state.h"
#include "recording/recording_state.h"

namespace parlix::app::commands {

struct CommandContext {
  platform::Platform platform;
  platform::AppHandle* app = nullptr;
  // The user's configuration folder (config_dir::user_config_dir() in the app).
  std::filesystem::path config_dir;

  // The state the setup step creates once and shares with the hotkey workers, the recording
  // threads, the job workers and shutdown; the commands never make their own.
  std::shared_ptr<recording::AppState> recording;
  // The dictation language in force (lang_state::CURRENT_LANG() in the app).
  lang_state::CurrentLang* lang = &lang_state::CURRENT_LANG();
  std::shared_ptr<summaries::SummaryQueue> summary_queue;
  std::shared_ptr<upgrades::UpgradeQueue> upgrade_queue;
  // Written by dictation, read by re-paste.
  std::shared_ptr<dictation::LastText> last_dictation;

  // The blocks of a long import, kept apart from the command tasks so an import waiting for
  // its blocks never waits for a slot it holds itself.
  std::shared_ptr<TaskPool> import_pool = std::make_shared<TaskPool>(4);
  // The session ids of the imports under way.
  std::shared_ptr<session_files::SessionIdClaims> import_ids = std::make_shared<session_files::SessionIdClaims>();
  // Where the next audio-file chooser opens.
  std::shared_ptr<choosers::ImportFolder> import_folder = std::make_shared<choosers::ImportFolder>();
  Clock* clock = &real_clock();
  // The session list and search, which keep what they read of unchanged files between calls.
  std::shared_ptr<sessions::SessionLibrary> library = std::make_shared<sessions::SessionLibrary>();
  // Ends the run and starts the application anew; none where the shell cannot.
  std::shared_ptr<restart::Restart> restart;
  // The session-audio server's address ("http://127.0.0.1:PORT/TOKEN/"), below which the page
  // plays session audio; empty while none runs.
  std::string audio_base_url;
  // The process's shutdown: a command's request, sleep or wait ends on it.
  std::stop_token shutdown;
  // Called once a key was stored (may be empty).
  std::function<void()> credentials_stored;

  settings::SettingsFile settings_file() const { return {config_dir, platform.credentials}; }
  credentials::Credentials credentials() const { return {platform.credentials, config_dir}; }
  // Rebuilds the tray menu, its recording item labelled by whether a recording runs now.
  void refresh_tray() const { app->refresh_tray_menu(recording && recording->get_recording_state()); }
};

using SharedContext = std::shared_ptr<const CommandContext>;

// The decoder of a command that takes no arguments.
struct NoArgs {};
inline ArgResult<NoArgs> no_args(const CommandArgs&) { return NoArgs{}; }

// The decoder of a command that takes one text argument under `key`.
struct TextArg {
  std::string value;
};
inline ParamsDecoder<TextArg> text_arg(std::string key) {
  return [key = std::move(key)](const CommandArgs& args) -> ArgResult<TextArg> {
    auto value = TRY(args.text(key));
    return TextArg{std::move(value)};
  };
}

// The decoder of a job list that may be asked for some sessions' jobs only (`sessionIds`, an
// array of session ids); without it the list is the whole library's.
struct SessionIdsArg {
  std::optional<std::unordered_set<std::string>> ids;
};
inline ArgResult<SessionIdsArg> session_ids_arg(const CommandArgs& args) {
  auto ids = TRY(args.optional_texts("sessionIds"));
  if (!ids) return SessionIdsArg{};
  return SessionIdsArg{std::unordered_set<std::string>(ids->begin(), ids->end())};
}

}  // namespace parlix::app::commands

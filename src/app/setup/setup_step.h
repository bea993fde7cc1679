#pragma once
// The one-time set-up of the running application, shared by the window and the test host: it
// creates the state that lives for the whole run (recording state, dictation language, last
// dictated text, the summary and upgrade queues), starts everything that runs in the
// background (start-up network tasks, both job workers, the hotkeys with their three workers,
// the tray and its animation) and registers the page's commands over that state.
//
// What only the shell can do (its tray item, window icon, window focus, quitting) comes in
// through ShellSurface, so the test host runs the very same step over its own surface.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/event_emitter.h"
#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"
#include "app/main_thread.h"
#include "app/system/restart.h"
#include "app/tray/tray_controller.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "platform/app_handle.h"
#include "platform/platform.h"
#include "recording/dictation.h"
#include "recording/hotkey_gestures.h"
#include "recording/recording_state.h"

namespace parlix::app::setup {

// The shell's own facilities. Calls come on the main thread unless said otherwise.
class ShellSurface {
 public:
  virtual ~ShellSurface() = default;
  // The desktop's tray item, or null when there is none; on_choice gets the chosen menu item's
  // id on the main thread.
  virtual std::shared_ptr<tray::TrayItem> create_tray_item(std::function<void(std::string_view id)> on_choice) = 0;
  // Makes the PNG image the icon of the application's windows, those to come included.
  virtual void set_window_icon(std::span<const unsigned char> png) = 0;
  // Shows `main` and gives it the keyboard focus.
  virtual void show_main() = 0;
  // The tray's quit item: ends the process for real (through the shutdown path).
  virtual void quit() = 0;
  // Whether `main` is visible and focused; any thread.
  virtual bool main_window_focused() const = 0;
  // Whether `main` can be seen (mapped, not minimised); any thread. A shell that cannot tell
  // counts it as seen.
  virtual bool main_window_seen() const { return true; }
};

// Switching start at login; none where the shell has no such facility.
struct AutoStart {
  std::function<bool()> is_enabled;
  std::function<std::expected<void, std::string>(bool enable)> set;
};

// Start at login through the desktop's autostart entry for the executable `process` names.
AutoStart xdg_auto_start(const std::shared_ptr<platform::ProcessControl>& process);

struct SetupInputs {
  platform::Platform platform;
  // The user's configuration folder (config_dir::user_config_dir() in the app).
  std::filesystem::path config_dir;
  // The app's cache folder (config_dir::app_dir(config_dir::user_cache_dir()) in the app), where
  // the session library keeps its index between runs; none kept when empty.
  std::filesystem::path cache_dir{};
  // Where the private temporary folders of runs live, whose ended runs' folders the start
  // removes; empty: beside this process's own.
  std::filesystem::path run_folders{};
  EventEmitter& emitter;
  MainThread& main_thread;
  CommandDispatcher& dispatcher;
  ShellSurface& shell;
  std::optional<AutoStart> auto_start{};
  // What restart_app asks; none where the shell cannot restart.
  std::shared_ptr<restart::Restart> restart{};
  Clock* clock = &real_clock();
  // The shared client of the speech services (HTTP_CLIENT() in the app).
  http::HttpClient* http = nullptr;
  // The session-audio server's address ("http://127.0.0.1:PORT/TOKEN/"); empty while none runs.
  std::string audio_base_url{};
  // The process's shutdown, stopped by RunningApp::shut_down: every request, back-off sleep,
  // dialog and queue wait of the workers and commands ends on its token. The platform's
  // facilities were given the same token.
  std::stop_source shutdown{};
};

// How long a shutdown waits for a running recording to finish its session.
inline constexpr auto kFinishTimeout = std::chrono::minutes(3);

// Everything the step created and started. It lives for the whole run; destroying it shuts
// down (when that was not done yet) and stops the hotkeys, the workers and the tasks.
class RunningApp {
 public:
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // The way out, taken by quit, SIGTERM, logout and restart: stops the shutdown token (nothing
  // waits out a request, a back-off sleep or a dialog any more), then stops a running meeting
  // recording and waits, within `timeout`, until its session is finished (last piece, MP3,
  // front matter, title). Only the first call does this; later calls and the destructor return
  // its answer. True when no recording was left unfinished.
  bool shut_down(std::chrono::milliseconds timeout = kFinishTimeout);

  // A desktop shortcut handed over by `parlix --toggle-recording` and its kin: into the
  // hotkeys' gestures, so it does what its hotkey does. Main thread.
  void shortcut(hotkeys::ShortcutAction action);

  const std::shared_ptr<recording::AppState>& app_state() const { return app_state_; }
  const std::shared_ptr<commands::CommandContext>& commands() const { return commands_; }
  platform::AppHandle& app() const { return *app_; }
  dictation::LastText& last_dictation() const { return *last_dictation_; }
  tray::TrayController& tray() const { return *tray_; }
  // The owed pieces of every folder known, finished in the background.
  recording::KeptPieces& kept_pieces() const;

  struct Parts;

 private:
  friend std::unique_ptr<RunningApp> run_setup(SetupInputs inputs);
  RunningApp();

  std::unique_ptr<Parts> parts_;
  std::optional<bool> finished_;
  std::shared_ptr<recording::AppState> app_state_;
  std::shared_ptr<commands::CommandContext> commands_;
  std::shared_ptr<platform::AppHandle> app_;
  std::shared_ptr<dictation::LastText> last_dictation_;
  tray::TrayController* tray_ = nullptr;
};

// Runs the steps in their fixed order. Call once, on the main thread, before the page can send
// a command.
std::unique_ptr<RunningApp> run_setup(SetupInputs inputs);

// The end of a run that asked for a restart, once its run loop has ended: finishes a running
// recording and stops everything `running` started, calls `release` (which gives up what the
// new process takes over, the single-instance name first), then starts the same executable with
// `arguments` in place of this process. Returns only when that failed, with the reason.
std::string restart_in_place(std::unique_ptr<RunningApp> running, platform::ProcessControl& process,
                             const std::vector<std::string>& arguments, const std::function<void()>& release);

}  // namespace parlix::app::setup

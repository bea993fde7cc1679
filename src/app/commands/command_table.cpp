/*
 * Holds the fixed list of commands and tells where each one runs. The dispatcher consults it
 * twice: at registration, where an unlisted name is refused, and at each call, where the mode
 * picks the calling thread or the pool. The data is constant, so threads can read it without a
 * lock.
 */
#include "app/commands/command_table.h"

#include <algorithm>
#include <array>

namespace parlix::app {
namespace {

// Short names that keep each table row on one line.
constexpr CommandMode task = CommandMode::task;
constexpr CommandMode here = CommandMode::calling_thread;

// The size must match the rows. An extra row does not compile, but a missing one leaves a blank
// entry whose empty name would count as a listed command. A command marked `here` holds up the
// delivering thread until it answers, so work that may wait belongs under `task`.
constexpr std::array<CommandSpec, 67> kCommands{{
    {"get_storage_path", task},
    {"pick_folder", task},
    {"get_sessions", task},
    {"search_sessions", task},
    {"get_session_shape", task},
    {"get_session_rows", task},
    {"get_session_row", task},
    {"get_session_detail", task},
    {"rename_session", task},
    {"delete_session", task},
    {"show_in_folder", task},
    {"get_audio_url", task},
    {"pick_audio_file", task},
    {"upload_audio_for_transcription", task},
    {"refresh_prompt_cache", task},
    {"fetch_model_presets", task},
    {"smoke_test_pipeline", task},
    {"list_llm_models", task},
    {"get_settings", task},
    {"save_settings", task},
    {"get_all_api_keys", task},
    {"get_api_key", task},
    {"store_api_key", task},
    {"enable_relay", task},
    {"is_relay_available", task},
    {"set_titlebar_theme", task},
    {"get_dictionary", task},
    {"save_dictionary", task},
    {"get_checklists", task},
    {"save_checklists", task},
    {"set_active_checklist", task},
    {"start_recording", task},
    {"stop_recording", task},
    {"pause_recording", task},
    {"resume_recording", task},
    {"is_recording_paused", task},
    {"get_recording_state", task},
    {"force_reset_recording", task},
    {"acknowledge_recording_cap", task},
    {"get_audio_devices", task},
    {"toggle_recording", task},
    {"start_session_upgrade", task},
    {"list_upgrades", task},
    {"get_upgrade", task},
    {"retry_upgrade", task},
    {"delete_upgrade", task},
    {"start_session_summary", task},
    {"get_summary_backend", task},
    {"list_summaries", task},
    {"get_summary", task},
    {"retry_summary", task},
    {"delete_summary", task},
    {"send_summary_email", task},
    {"submit_report", task},
    {"get_report_status", task},
    {"is_microsoft_store_install", task},
    {"get_activation_status", task},
    {"mark_activation_feature", task},
    {"reset_activation", task},
    // The probes open an X connection and two sound-server connections with time-outs of
    // seconds: never on the thread that runs the window.
    {"get_permissions_status", task},
    {"request_permission", task},
    {"fix_permission", task},
    {"fix_all_permissions", task},
    {"get_auto_start", task},
    {"set_auto_start", task},
    {"notify_system", here},
    {"restart_app", here},
}};

}  // namespace

// The span views static data, so it stays valid for the whole run.
std::span<const CommandSpec> command_table() { return kCommands; }

std::optional<CommandMode> command_mode(std::string_view name) {
  // A linear search that stops at the first match: the rows need no order, and a second row with
  // the same name would have no effect. "restart_app" gives calling_thread, while "Restart_App"
  // gives nothing.
  const auto it = std::ranges::find(kCommands, name, &CommandSpec::name);
  if (it == kCommands.end()) return std::nullopt;
  return it->mode;
}

}  // namespace parlix::app

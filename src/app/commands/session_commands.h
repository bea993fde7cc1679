#pragma once
// The page's session-library commands: get_storage_path, pick_folder, get_sessions,
// search_sessions, get_session_shape, get_session_rows, get_session_row, get_session_detail, rename_session,
// delete_session, show_in_folder, get_audio_url.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"

namespace parlix::app::commands {

void register_session_commands(CommandDispatcher& dispatcher, const SharedContext& context);

// Makes the library's catalogue of the storage folder and reads its first screen of rows ahead
// of the page's first ask: at start-up, while the window loads its page.
void prepare_session_list(const CommandContext& context);

// The storage folder of the settings in the context's config.json, or the settings error.
std::expected<std::filesystem::path, std::string> storage_folder(const CommandContext& context);

// The resolved form of the caller's path once it lies inside the storage folder and exists:
// "Access denied" for a path with a NUL, a relative path, the folder itself or a path outside
// it (existing or not), then "File not found: <path>" (a long path cut), or the settings error.
std::expected<std::filesystem::path, std::string> confine_to_storage(const CommandContext& context,
                                                                     const std::string& path);

}  // namespace parlix::app::commands

#pragma once
// The folder of what Parlix keeps between runs that is neither a setting nor a document: the
// diagnostic log, the desktop's remembered permissions. $XDG_STATE_HOME/Parlix when that is an
// absolute path, else ~/.local/state/Parlix.
#include <filesystem>
#include <optional>

namespace parlix::files {

// None when neither variable names a folder.
std::optional<std::filesystem::path> user_state_folder();

// The user's state folder, else the system's temporary folder (for the log, which is written
// somewhere in any case).
std::filesystem::path state_folder();

}  // namespace parlix::files

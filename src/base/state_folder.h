#pragma once
// The folder of what Parlix keeps between runs that is neither a setting nor a document: the
// diagnostic log, the desktop's remembered permissions. $XDG_STATE_HOME/Parlix when that is an
// absolute path, else ~/.local/state/Parlix, else the system's temporary folder.
#include <filesystem>

namespace parlix::files {

std::filesystem::path state_folder();

}  // namespace parlix::files

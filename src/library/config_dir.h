#pragma once
// The user's configuration folder, which holds the folder "parlix" with config.json and the
// legacy key files.
#include <filesystem>

namespace parlix::config_dir {

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config with the home folder from
// $HOME or the account database; "." when no home folder is known. Read afresh at each call.
std::filesystem::path user_config_dir();

// $XDG_CACHE_HOME when it is an absolute path, else <home>/.cache; "." when no home folder is
// known. Read afresh at each call.
std::filesystem::path user_cache_dir();

// <config_dir>/parlix, and the same below the cache folder
std::filesystem::path app_dir(const std::filesystem::path& config_dir);

}  // namespace parlix::config_dir

#pragma once
// The settings as they stand in the file, for readers that only look (the tray menu, the
// session-audio server): nothing is migrated or written, and any failure gives the defaults.
#include <filesystem>

#include "library/settings.h"

namespace parlix::app {

settings::Settings settings_snapshot(const std::filesystem::path& settings_file);

// <config>/parlix/config.json of the current user.
std::filesystem::path user_settings_file();

}  // namespace parlix::app

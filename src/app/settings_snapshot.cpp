#include "app/settings_snapshot.h"

#include "base/files.h"
#include "library/config_dir.h"
#include "library/settings_file.h"
#include "library/settings_json.h"

namespace parlix::app {

settings::Settings settings_snapshot(const std::filesystem::path& settings_file) {
  // Read at every look (each tray menu, each audio request): a file past the settings' bound is
  // not one, and is left unread.
  if (const auto text = files::read_text_at_most(settings_file, settings::kMaxSettingsBytes))
    if (auto parsed = settings::parse_settings(*text)) return std::move(*parsed);
  return settings::Settings{};
}

std::filesystem::path user_settings_file() {
  return config_dir::app_dir(config_dir::user_config_dir()) / "config.json";
}

}  // namespace parlix::app

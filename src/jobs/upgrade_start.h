#pragma once
// Starting an upgrade from the page: one job per session, on an audio file of the storage
// folder, with the model and region of the settings.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/upgrade_queue.h"
#include "library/settings.h"

namespace parlix::upgrades {

inline constexpr std::string_view kFallbackUpgradeModel = "gemini-2.5-pro";
inline constexpr std::string_view kFallbackUpgradeRegion = "europe-west4";

struct StartRequest {
  std::string session_id;
  std::string audio_file_name;  // a file name inside the storage folder
  std::uint32_t duration_seconds = 0;
  std::optional<std::string> extra_context;
};

// The new job's id, or the text shown to the user.
std::expected<std::string, std::string> start_session_upgrade(UpgradeQueue& queue, const settings::Settings& settings,
                                                              const StartRequest& request);

}  // namespace parlix::upgrades

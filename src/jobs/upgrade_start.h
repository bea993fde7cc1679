#pragma once
// Starting an upgrade from the page: one job per session, on the session's own audio in the
// storage folder, with the model and region of the settings.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/upgrade_queue.h"
#include "library/settings.h"

namespace parlix::upgrades {

inline constexpr std::string_view kFallbackUpgradeModel = "gemini-2.5-pro";
inline constexpr std::string_view kFallbackUpgradeRegion = "europe-west4";
inline constexpr std::string_view kDuplicateUpgrade = "Session already has an upgrade — open the Upgrades tab";

struct StartRequest {
  std::string session_id{};
  std::string audio_file_name{};  // the session's audio: "<session_id>.<audio extension>"
  std::uint32_t duration_seconds = 0;
  std::optional<std::string> extra_context{};
};

// "Invalid session ID", "Invalid audio file name: <name>" for a name other than the session's
// own audio, or none when the request may go on.
std::optional<std::string> check_upgrade_request(const StartRequest& request);

// The new job's id, or the text shown to the user. storage_folder is the folder of the
// settings; the request must have passed check_upgrade_request.
std::expected<std::string, std::string> start_session_upgrade(UpgradeQueue& queue,
                                                              const std::filesystem::path& storage_folder,
                                                              const settings::Settings& settings,
                                                              const StartRequest& request);

}  // namespace parlix::upgrades

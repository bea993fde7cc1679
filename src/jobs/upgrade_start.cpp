#include "jobs/upgrade_start.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace parlix::upgrades {

namespace {

// The page names a file of the storage folder; anything that would reach outside it is refused.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> start_session_upgrade(UpgradeQueue& queue, const settings::Settings& settings,
                                                              const StartRequest& request) {
  if (!is_plain_file_name(request.audio_file_name)) {
    return std::unexpected(fmt::format("Invalid audio file name: {}", request.audio_file_name));
  }
  const auto source = (queue.dir() / request.audio_file_name).string();
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) return std::unexpected(fmt::format("Audio file not found: {}", source));
  const std::string model = settings.upgrade_model.empty() ? std::string(kFallbackUpgradeModel) : settings.upgrade_model;
  const std::string region =
      settings.upgrade_region.empty() ? std::string(kFallbackUpgradeRegion) : settings.upgrade_region;
  std::optional<std::string_view> extra;
  if (request.extra_context) extra = *request.extra_context;
  auto id = queue.enqueue_unless_session_has_one(Upgrade::new_queued(queue.clock(), request.session_id, source, model,
                                                                     region, request.duration_seconds, extra));
  if (!id) return std::unexpected(std::string("Session already has an upgrade — open the Upgrades tab"));
  return *id;
}

}  // namespace parlix::upgrades

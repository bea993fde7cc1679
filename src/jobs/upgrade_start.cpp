/*
 * Turns a request from the page into a queued job, or into a text that says why it was refused.
 * The strings are checked first, without touching the disk. Then, under the folder's session id
 * lock, the audio is looked up and the queue accepts the job unless the session already has one.
 * The folder lock is taken before the queue's own mutex, the same order move_session asks of its
 * callers.
 */
#include "jobs/upgrade_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "library/rename.h"
#include "library/session_files.h"
#include "library/session_id.h"

namespace parlix::upgrades {

namespace {

// The worker streams this file to the service: it must be the session's own audio, never
// another file the page could name.
bool is_session_audio(std::string_view session_id, std::string_view name) {
  // The 2 stands for the dot and at least one character after it, and the size test guards the
  // index. For session "s1", "s1." is too short and "s10.wav" fails at the dot.
  if (!name.starts_with(session_id) || name.size() < session_id.size() + 2 || name[session_id.size()] != '.')
    return false;
  // Everything after the first dot must match a known extension, so "s1.a.wav" is looked up as
  // "a.wav".
  const auto extension = name.substr(session_id.size() + 1);
  return std::ranges::find(session_files::kAudioExtensions, extension) != session_files::kAudioExtensions.end();
}

}  // namespace

std::optional<std::string> check_upgrade_request(const StartRequest& request) {
  // The id comes first because the file name is judged against it.
  if (!sessions::is_valid_session_id(request.session_id)) return std::string(sessions::kInvalidSessionId);
  if (!is_session_audio(request.session_id, request.audio_file_name))
    return fmt::format("Invalid audio file name: {}", text::excerpt(request.audio_file_name));
  return std::nullopt;
}

std::expected<std::string, std::string> start_session_upgrade(UpgradeQueue& queue,
                                                              const std::filesystem::path& storage_folder,
                                                              const settings::Settings& settings,
                                                              const StartRequest& request) {
  // Must precede the join below: with an absolute right-hand side, operator/ drops the storage
  // folder.
  if (auto refused = check_upgrade_request(request)) return std::unexpected(std::move(*refused));
  const auto source = (storage_folder / request.audio_file_name).string();
  // The audio found here is queued under this session's id before a rename can move it.
  std::lock_guard ids_lock(sessions::session_ids_lock(storage_folder));
  std::error_code ec;
  // An error while looking, such as a denied folder, also gives false and is reported as not
  // found.
  if (!std::filesystem::exists(source, ec)) return std::unexpected(fmt::format("Audio file not found: {}", source));
  const std::string model =
      settings.upgrade_model.empty() ? std::string(kFallbackUpgradeModel) : settings.upgrade_model;
  const std::string region =
      settings.upgrade_region.empty() ? std::string(kFallbackUpgradeRegion) : settings.upgrade_region;
  // Only a view into request, which outlives the call; new_queued makes its own copy of the
  // trimmed text.
  std::optional<std::string_view> extra;
  if (request.extra_context) extra = *request.extra_context;
  auto id = queue.enqueue_unless_session_has_one(
      Upgrade::new_queued(queue.clock(), request.session_id, source, model, region, request.duration_seconds, extra));
  if (!id) return std::unexpected(std::string(kDuplicateUpgrade));
  return *id;
}

}  // namespace parlix::upgrades

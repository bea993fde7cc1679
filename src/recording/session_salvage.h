#pragma once
// At start, the sessions of recordings that never finished (the process was killed or lost its
// power mid-recording) are finished: such a transcript has pieces but no front matter. It gets
// its front matter with the length of its MP3 as decoded, and the audio after its last piece,
// whose text was lost with the process, gets the failed-segment marker at its place, so an
// upgrade can fill it. Only transcripts that already exist when the scan is made are touched,
// so a recording started meanwhile is never taken for a dead one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace parlix::recording {

// The sessions in the folder whose transcript has no front matter and whose MP3 exists.
std::vector<std::string> find_unfinished_sessions(const std::filesystem::path& storage_folder);

struct SalvagedSession {
  std::string id;
  std::uint32_t duration_seconds = 0;
};

// The audio's length in seconds; none when it cannot be decoded.
using MeasureAudio = std::function<std::optional<double>(const std::filesystem::path&)>;
MeasureAudio decoded_length();

// Finishes the sessions found by find_unfinished_sessions (one that gained front matter since
// is left alone). Failures are logged and skip the session; a stop ends the work between two
// sessions.
std::vector<SalvagedSession> salvage_sessions(const std::filesystem::path& storage_folder,
                                              const std::vector<std::string>& ids, std::string_view language,
                                              const MeasureAudio& measure, const Clock& clock,
                                              std::stop_token stop = {});

}  // namespace parlix::recording

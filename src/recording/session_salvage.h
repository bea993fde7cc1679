#pragma once
// At start, the sessions of recordings that never finished (the process was killed or lost its
// power mid-recording) are finished. Such a session is an MP3 whose transcript has no front
// matter, or has no transcript at all (killed before its first piece's text came). It gets its
// front matter with the length of its MP3 as decoded. The audio after its last line, whose
// pieces died with the process and its temporary folder, is cut again from the session's MP3
// (its frames stand alone) into pieces kept in the owed-pieces store, each with its
// still-being-transcribed line, so they are sent as kept pieces are; where no piece can be cut,
// the failed-segment marker takes the tail's place, so an upgrade can fill it. Only sessions
// whose MP3 already exists when the scan is made are touched, so a recording started meanwhile
// is never taken for a dead one.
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

// The sessions in the folder whose MP3 exists and whose transcript is missing or has no front
// matter. Run rejoin_renamed_audio first, so a rename cut short is not taken for one.
std::vector<std::string> find_unfinished_sessions(const std::filesystem::path& storage_folder);

// A kill during a rename (which moves the transcript first) can leave the transcript under the
// new id and the MP3 under the old one. Such an MP3 follows its transcript: the one transcript
// of the same date and time that has no audio. The number of MP3s moved.
std::size_t rejoin_renamed_audio(const std::filesystem::path& storage_folder);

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

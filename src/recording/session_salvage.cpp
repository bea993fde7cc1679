#include "recording/session_salvage.h"

#include <cmath>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "library/piece_lines.h"
#include "library/session_files.h"
#include "media/decode.h"
#include "recording/meeting_recording.h"
#include "speech/audio_import.h"

namespace parlix::recording {
namespace fs = std::filesystem;

namespace {

bool is_transcript(const fs::path& p) {
  if (p.extension() != ".md") return false;
  const auto stem = p.stem().string();
  return !stem.ends_with("_upgrade") && !stem.ends_with("_summary");
}

// Whether the transcript is still without front matter (a text that begins with the opening
// marker counts as having one, as every reader takes it so). Only the marker is read: every
// session is asked at each start, and a library holds thousands.
bool lacks_front_matter(const fs::path& transcript) {
  constexpr std::string_view kMarker = "---";
  auto head = files::read_head(transcript, kMarker.size());
  return head && !head->starts_with(kMarker);
}

}  // namespace

std::vector<std::string> find_unfinished_sessions(const fs::path& storage_folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(storage_folder, ec)) {
    std::error_code kind;
    if (!entry.is_regular_file(kind) || !is_transcript(entry.path())) continue;
    const auto id = entry.path().stem().string();
    std::error_code audio;
    if (!fs::is_regular_file(storage_folder / (id + ".mp3"), audio)) continue;
    if (lacks_front_matter(entry.path())) ids.push_back(id);
  }
  return ids;
}

MeasureAudio decoded_length() {
  return [](const fs::path& audio) -> std::optional<double> {
    auto seconds = decode::decoded_duration_seconds(audio);
    if (!seconds) return std::nullopt;
    return *seconds;
  };
}

std::vector<SalvagedSession> salvage_sessions(const fs::path& storage_folder, const std::vector<std::string>& ids,
                                              std::string_view language, const MeasureAudio& measure,
                                              const Clock& clock, std::stop_token stop) {
  std::vector<SalvagedSession> done;
  for (const auto& id : ids) {
    if (stop.stop_requested()) break;
    const fs::path transcript = storage_folder / (id + ".md");
    const auto measured = measure(storage_folder / (id + ".mp3"));
    if (!lacks_front_matter(transcript)) continue;
    // The last piece's label marks the end of the text that was had.
    const std::uint32_t estimated = piece_lines::estimated_duration_of(transcript);
    const std::uint32_t last_label = estimated == 0 ? 0 : estimated - piece_lines::kPieceSeconds;
    const bool known = measured && *measured > 0;
    const std::uint32_t duration = known ? static_cast<std::uint32_t>(std::lround(*measured)) : estimated;
    if (known && duration > last_label) {
      auto marked =
          session_files::append_to_markdown(transcript, piece_lines::label(duration),
                                            audio_import::chunked_block_failed_placeholder(language), language, clock);
      if (!marked) {
        log::line("REC", "Salvage of '{}' failed: {}", id, marked.error().message());
        continue;
      }
    }
    if (auto written = session_files::prepend_frontmatter(transcript, duration, std::nullopt, "auto"); !written) {
      log::line("REC", "Salvage of '{}' failed: {}", id, written.error().message());
      continue;
    }
    log::line("REC", "Salvaged unfinished recording '{}' ({}s)", id, duration);
    done.push_back({id, duration});
  }
  return done;
}

}  // namespace parlix::recording

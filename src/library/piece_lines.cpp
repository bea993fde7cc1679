/*
 * Converts between seconds, "MM:SS" labels and the piece lines of a transcript, and estimates a
 * recording's length from those lines. To estimate, a file's text is split into lines, read picks
 * out the piece lines, and the last label goes through label_seconds and piece_end. The functions
 * share no state.
 */
#include "library/piece_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/text.h"

namespace parlix::piece_lines {

std::uint32_t piece_end(std::uint32_t seconds) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{seconds} + kPieceSeconds, UINT32_MAX));
}

std::string label(std::uint32_t seconds) { return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60); }

std::uint32_t label_seconds(std::string_view label) {
  const std::size_t colon = label.find(':');
  if (colon == std::string_view::npos || label.find(':', colon + 1) != std::string_view::npos) return 0;
  // The limit keeps minutes * 60 + seconds within 64 bits, so the clamp below sees the true sum:
  // "62:05" gives 62 * 60 + 5 = 3725.
  const std::uint64_t minutes = text::parse_unsigned(label.substr(0, colon), UINT64_MAX / 120).value_or(0);
  const std::uint64_t seconds = text::parse_unsigned(label.substr(colon + 1), UINT32_MAX).value_or(0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(minutes * 60 + seconds, UINT32_MAX));
}

std::string line(std::string_view label, std::string_view text) {
  return fmt::format("{}{}\n\n", line_start(label), text);
}

std::string line_start(std::string_view label) { return fmt::format("**[{}]** ", label); }

std::optional<PieceLine> read(std::string_view line) {
  line = text::trim(line);
  if (!line.starts_with("**[")) return std::nullopt;
  const std::size_t close = line.find("]**", 3);
  if (close == std::string_view::npos) return std::nullopt;
  // Both views point into the caller's line, which must outlive the result.
  return PieceLine{line.substr(3, close - 3), text::trim(line.substr(close + 3))};
}

std::uint32_t estimated_duration(std::string_view text) {
  std::optional<std::string_view> last;
  for (const std::string_view l : text::split_lines(text)) {
    if (const auto piece = read(l)) last = piece->label;
  }
  // The last label decides even if an earlier one is larger: "10:30" gives 630, and piece_end
  // makes it 660.
  const std::uint32_t seconds = last ? label_seconds(*last) : 0;
  return seconds == 0 ? 0 : piece_end(seconds);
}

std::uint32_t estimated_duration_of(const std::filesystem::path& transcript) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(transcript, ec)) return 0;
  const auto content = files::read_text(transcript);
  return content ? estimated_duration(*content) : 0;
}

}  // namespace parlix::piece_lines

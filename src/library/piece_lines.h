#pragma once
// A transcript's piece line, "**[mm:ss]** text": the recording, the import and the salvage
// write them, the library reads them back for its list, the detail view and the duration.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlix::piece_lines {

// The length of one recorded piece; a transcript without a stated duration lasts until the
// end of its last piece.
inline constexpr std::uint32_t kPieceSeconds = 30;

// The end of a piece that starts `seconds` in; saturates at 2^32 - 1.
std::uint32_t piece_end(std::uint32_t seconds);

// "MM:SS", each at least two digits; minutes are not limited ("62:05").
std::string label(std::uint32_t seconds);

// Minutes * 60 + seconds of "M:S", each an unsigned decimal with an optional "+" (a part that
// does not read counts as 0); 0 unless there are exactly two parts. Saturates at 2^32 - 1.
std::uint32_t label_seconds(std::string_view label);

// "**[label]** text\n\n".
std::string line(std::string_view label, std::string_view text);
// "**[label]** ", how the line of that label begins.
std::string line_start(std::string_view label);

struct PieceLine {
  std::string_view label;  // between the leading "**[" and the first "]**"
  std::string_view text;   // after that "]**", trimmed
};

// A line that, trimmed, begins with "**[" and holds "]**" after it; none for any other.
std::optional<PieceLine> read(std::string_view line);

// The last piece line's label (an empty piece counts) + kPieceSeconds; 0 when there is none
// or that label reads as 0.
std::uint32_t estimated_duration(std::string_view text);
// The same for a transcript file; 0 when it is not a regular file or cannot be read.
std::uint32_t estimated_duration_of(const std::filesystem::path& transcript);

}  // namespace parlix::piece_lines

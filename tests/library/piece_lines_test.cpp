/*
 * Checks the line format of a transcript, where a bold time label in square brackets comes before
 * the text. The tests write labels and lines, read them back, and estimate a duration from the
 * last labelled line. Labels hold minutes and seconds only, so 3725 seconds is written as 62:05.
 */
#include "library/piece_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "support/temp_home.h"

namespace parlix::piece_lines {
namespace {

TEST(PieceLines, LabelsAreWrittenAndReadBack) {
  const std::pair<std::uint32_t, std::string_view> written[] = {
      {0, "00:00"}, {10, "00:10"}, {905, "15:05"}, {3725, "62:05"}};
  for (const auto& [seconds, label] : written) {
    EXPECT_EQ(piece_lines::label(seconds), label);
    EXPECT_EQ(label_seconds(label), seconds);
  }
  // Without exactly one colon the result is 0. A part that is no number counts as 0, so "ab:30"
  // gives 30; a plus sign is accepted but a leading blank is not, so " 1:30" gives 30. Too many
  // minutes stop at the 32-bit maximum instead of wrapping round.
  const std::pair<std::string_view, std::uint32_t> read_back[] = {
      {"05:30", 330}, {"125:00", 7500}, {"1:02:03", 0}, {"ab:30", 30}, {"xx:05", 5},
      {"+1:+1", 61},  {" 1:30", 30},    {"", 0},        {"12", 0},     {"4294967295:00", 4294967295u}};
  for (const auto& [label, seconds] : read_back) EXPECT_EQ(label_seconds(label), seconds) << label;
}

TEST(PieceLines, AWrittenLineReadsBackAsItsLabelAndText) {
  const std::string written = line("62:05", "Shall we start?");
  EXPECT_EQ(written, "**[62:05]** Shall we start?\n\n");
  EXPECT_TRUE(written.starts_with(line_start("62:05")));
  const auto piece = read(std::string_view(written).substr(0, written.find('\n')));
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->label, "62:05");
  EXPECT_EQ(piece->text, "Shall we start?");

  struct Case {
    std::string_view line;
    std::optional<std::pair<std::string_view, std::string_view>> piece;
  };
  // The label ends at the first "]**", so a second one stays in the text. Blanks and a carriage
  // return around the line are dropped, and an empty label still makes a piece.
  const Case cases[] = {
      {"  **[00:30]**   b \r", std::pair{"00:30", "b"}},
      {"**[00:30]**", std::pair{"00:30", ""}},
      {"**[a]** b ]** c", std::pair{"a", "b ]** c"}},
      {"**[]**x", std::pair{"", "x"}},
      {"**[", std::nullopt},
      {"**[00:30] text", std::nullopt},
      {"not **[09:00]** a label", std::nullopt},
      {"# Gesprek", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read(c.line);
    ASSERT_EQ(got.has_value(), c.piece.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(std::pair(got->label, got->text), *c.piece) << c.line;
    }
  }
}

// The last label counts, not the highest, and 30 seconds are added for its piece: 01:00 gives 90,
// but 00:30 after 01:00 gives 60. A last label of 00:00 gives 0, without the 30.
TEST(PieceLines, DurationRunsToTheEndOfTheLastPiece) {
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"# Gesprek\n\n**[00:30]** a\n\n  **[01:00]** b\r\n\nnot **[09:00]** a label\n", 90},
      {"**[01:00]** a\n\n**[00:30]**\n", 60},  // the last line counts, also without text
      {"**[00:30]** a\n\n**[00:00]** b\n", 0},
      {"**[4294967295:00]** a\n", 4294967295u},
      {"# Gesprek\n\nno labels\n", 0},
      {"", 0},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(estimated_duration(text), seconds) << text;
}

class PieceLinesFile : public testing::TempHome {};

// A missing file and a folder both give 0 rather than an error.
TEST_F(PieceLinesFile, DurationOfATranscriptFile) {
  const auto md = write_file("t.md", "**[00:30]** a\n\n**[01:00]** b\n\n");
  EXPECT_EQ(estimated_duration_of(md), 90u);
  EXPECT_EQ(estimated_duration_of(root() / "missing.md"), 0u);
  EXPECT_EQ(estimated_duration_of(root()), 0u);
}

}  // namespace
}  // namespace parlix::piece_lines

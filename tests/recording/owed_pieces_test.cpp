// The owed-pieces store on disk: what is kept is read back as it was kept, whatever else a
// killed run or a user left in the folder.
#include "recording/owed_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_home.h"

namespace parlix::recording {
namespace {

namespace fs = std::filesystem;

// Each test keeps pieces in a session folder under a temporary home, or plants files there by
// hand, and then asks the store what it finds. Nothing is handed from the keeping calls to the
// reading ones except the folder, so index, label and landing state have to come back from the
// file names and the language from owed.json. The calls that remove things are checked by what is
// left on disk afterwards.
class OwedPiecesStore : public testing::TempHome {
 protected:
  fs::path session() const { return owed_pieces_folder(root() / "sessions") / "2026-03-14_09-00-00_Gesprek"; }
  // A piece file as the recording leaves it in its temporary folder.
  Piece piece(std::uint32_t index, std::string label) const {
    // The label goes into the bytes, so a copy stored under another piece's name shows up when the
    // content is read back.
    const auto file = write_file(fs::path("chunks") / ("chunk_" + std::to_string(index) + ".mp3"), "mp3 " + label);
    return {.index = index, .label = std::move(label), .file = file, .file_error = {}};
  }
};

TEST_F(OwedPiecesStore, KeptPiecesAndLanguageReadBackAsKept) {
  // Deliberately out of order: they must come back by ascending index as 3, 12, 1234. The last one
  // also has minutes of three digits, which the name must carry unshortened.
  const std::vector<Piece> owed = {piece(12, "06:30"), piece(3, "01:30"), piece(1234, "617:00")};
  const auto kept = keep_pieces(session(), "de", owed);
  ASSERT_FALSE(kept.error) << kept.error->message();
  ASSERT_EQ(kept.files.size(), owed.size());

  const auto back = kept_pieces(session());
  ASSERT_EQ(back.size(), owed.size());
  const std::vector<std::pair<std::uint32_t, std::string>> in_order = {{3, "01:30"}, {12, "06:30"}, {1234, "617:00"}};
  for (std::size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(back[i].label);
    EXPECT_EQ(back[i].index, in_order[i].first);
    EXPECT_EQ(back[i].label, in_order[i].second);
    EXPECT_EQ(back[i].file, kept.files.at(back[i].index));
    EXPECT_EQ(read_file(back[i].file), "mp3 " + back[i].label);
    EXPECT_FALSE(is_landing(back[i].file));
  }
  EXPECT_EQ(kept_language(session()), "de");
  EXPECT_EQ(find_kept_sessions(root() / "sessions"), std::vector<std::string>{"2026-03-14_09-00-00_Gesprek"});
}

TEST_F(OwedPiecesStore, ALandingCopyIsTheSamePieceAndStaysLanding) {
  const auto kept = keep_pieces(session(), "en", {piece(7, "03:30")});
  const fs::path copy = kept.files.at(7);
  const fs::path landing = landing_path(copy);
  ASSERT_NE(landing, copy);
  EXPECT_TRUE(is_landing(landing));
  // Marking twice changes nothing, so a piece already found landing can be passed through again
  // without gaining a second suffix.
  EXPECT_EQ(landing_path(landing), landing);
  fs::rename(copy, landing);

  const auto back = kept_pieces(session());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].index, 7u);
  EXPECT_EQ(back[0].label, "03:30");
  EXPECT_EQ(back[0].file, landing);
}

TEST_F(OwedPiecesStore, OnlyPieceNamesAreReadAndHalfMadeCopiesGo) {
  struct Case {
    const char* name;
    bool is_piece;
  };
  // Piece names are listed by ascending index because the result is compared as a sequence, not as
  // a set.
  const Case cases[] = {
      {"0002_01-00.mp3", true},      {"0003_01-30.landing.mp3", true},
      {"0004_02-00.mp3.tmp", false}, {"0005_02-30.wav", false},
      {"x005_02-30.mp3", false},     {"0006_0230.mp3", false},
      {"0007_-30.mp3", false},       {"notes.txt", false},
      {"owed.json", false},
  };
  for (const auto& c : cases) write_file(fs::relative(session() / c.name, root()), "bytes");

  std::vector<std::string> read;
  // This read also clears the .tmp file, which the check on 0004 below depends on.
  for (const auto& p : kept_pieces(session())) read.push_back(p.file.filename().string());
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.is_piece) expected.emplace_back(c.name);
  EXPECT_EQ(read, expected);
  EXPECT_FALSE(fs::exists(session() / "0004_02-00.mp3.tmp"));
  EXPECT_TRUE(fs::exists(session() / "notes.txt"));
}

TEST_F(OwedPiecesStore, AMissingOrBrokenRecordHasNoLanguage) {
  EXPECT_EQ(kept_language(session()), std::nullopt);
  // In turn: JSON cut short, an array instead of an object, a language that is no string, and an
  // object without one.
  for (const char* record : {"{", "[]", R"({"language": 3})", "{}"}) {
    SCOPED_TRACE(record);
    write_file(fs::relative(session() / "owed.json", root()), record);
    EXPECT_EQ(kept_language(session()), std::nullopt);
  }
}

TEST_F(OwedPiecesStore, APieceThatCannotBeCopiedIsReportedAndTheOthersAreKept) {
  Piece gone = piece(2, "01:00");
  // The piece still names its file, so the copy fails. It sits between two good ones to show that
  // keeping goes on past a failure.
  fs::remove(gone.file);
  const auto kept = keep_pieces(session(), "en", {piece(1, "00:30"), gone, piece(3, "01:30")});
  ASSERT_TRUE(kept.error);
  EXPECT_EQ(kept.files.size(), 2u);
  EXPECT_TRUE(kept.files.contains(1));
  EXPECT_TRUE(kept.files.contains(3));
  EXPECT_EQ(kept_pieces(session()).size(), 2u);
}

TEST_F(OwedPiecesStore, EmptiedFoldersGoButAnotherSessionsStay) {
  const fs::path other = owed_pieces_folder(root() / "sessions") / "2026-03-14_10-00-00_Gesprek";
  const auto mine = keep_pieces(session(), "en", {piece(1, "00:30")});
  (void)keep_pieces(other, "en", {piece(2, "01:00")});

  // Only the audio is deleted here; the language record kept beside it must not hold the folder
  // back.
  fs::remove(mine.files.at(1));
  remove_emptied_folder(session());
  EXPECT_FALSE(fs::exists(session()));
  EXPECT_TRUE(fs::exists(other / "0002_01-00.mp3"));

  // Unlike the call above, this one drops a session that still has a piece. As it was the last
  // session, the shared parent folder goes too.
  remove_kept_session(other);
  EXPECT_FALSE(fs::exists(owed_pieces_folder(root() / "sessions")));
  EXPECT_TRUE(find_kept_sessions(root() / "sessions").empty());
}

}  // namespace
}  // namespace parlix::recording

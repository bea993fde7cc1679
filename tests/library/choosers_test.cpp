/*
 * Checks the folder and audio file pickers against a fake dialog that gives prepared answers and
 * records each request. The tests look at where a dialog is told to open and at how its answer is
 * tidied before it is returned. The file picker is also handed an ImportFolder, which carries the
 * place of the last picked file from one call to the next.
 */
#include "library/choosers.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_file_chooser.h"
#include "session_folder.h"

namespace parlix::choosers {
namespace {
namespace fs = std::filesystem;
using platform::ChooserResult;
using platform::fake::FakeFileChooser;

class ChoosersTest : public testing::TempHome {
 protected:
  FakeFileChooser fake;
  ImportFolder import_folder;
};

// A start is sent only for a folder that exists. A leading ~ stands for the home, so
// "~/Documents/Parlix" is asked for by its full path, while a missing folder or an empty string
// gives nullopt.
TEST_F(ChoosersTest, FolderChooserOpensAtAnExistingFolder) {
  fs::create_directories(home() / "Documents/Parlix");
  fs::create_directories(root() / "odd \"name\" \\x");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"~/Documents/Parlix", (home() / "Documents/Parlix").string()},
      {"~/Documents/Missing", std::nullopt},
      {(root() / "odd \"name\" \\x").string(), (root() / "odd \"name\" \\x").string()},
      {"~/a~b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [current, start] : cases) {
    SCOPED_TRACE(current);
    // A new chooser for each case keeps the expected number of requests at one.
    FakeFileChooser chooser;
    (void)pick_folder(chooser, current);
    const auto asked = chooser.folder_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].prompt, "Kies een opslagmap");
    EXPECT_EQ(asked[0].start, start);
  }
}

TEST_F(ChoosersTest, AnswersAreCleanedUp) {
  using Path = std::optional<std::string>;
  // Trailing slashes go, so "/data/sessions//" becomes "/data/sessions" and "/" becomes an empty
  // string that still counts as an answer. An empty answer turns into nullopt, like a cancelled
  // dialog, and an error passes through.
  const std::pair<ChooserResult, ChooserResult> folder_cases[] = {
      {Path("/data/sessions//"), Path("/data/sessions")},
      {Path("/"), Path("")},
      {Path(""), Path()},
      {Path(), Path()},
      {std::unexpected(std::string("No display")), std::unexpected(std::string("No display"))},
  };
  for (const auto& [answer, expected] : folder_cases) {
    fake.answer(answer);
    EXPECT_EQ(pick_folder(fake, "~"), expected);
  }
  fake.answer(std::optional<std::string>("/music/a/"));
  EXPECT_EQ(pick_audio_file(fake, import_folder), ChooserResult(std::optional<std::string>("/music/a/")))
      << "a file keeps its slashes";
  fake.answer(std::nullopt);
  EXPECT_EQ(pick_audio_file(fake, import_folder), ChooserResult(std::nullopt));
  const auto asked = fake.file_requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].prompt, "Kies een audiobestand");
  EXPECT_NE(std::find(asked[0].patterns.begin(), asked[0].patterns.end(), "*.mpeg"), asked[0].patterns.end());
}

// The file dialog always opens in a folder: the last import's while it exists, else the home.
TEST_F(ChoosersTest, FileChooserOpensWhereTheLastImportCameFrom) {
  const fs::path music = root() / "music";
  fs::create_directories(music);
  using Path = std::optional<std::string>;
  struct Step {
    const char* what;
    ChooserResult answer;
    Path opened_at;
  };
  // An answer shows its effect only in the next step's opened_at, and each label tells what came
  // before. The file a.mp3 is never created, so the remembered folder comes from the answer's path
  // alone.
  const Step steps[] = {
      {"the first import", Path((music / "a.mp3").string()), home().string()},
      {"after a file from the music folder", Path(), music.string()},
      {"a cancelled dialog leaves it", std::unexpected(std::string("No display")), music.string()},
      {"a failed one too", Path(), music.string()},
      {"its folder is gone", Path(), home().string()},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (std::string_view(step.what) == "its folder is gone") fs::remove_all(music);
    fake.answer(step.answer);
    (void)pick_audio_file(fake, import_folder);
    ASSERT_FALSE(fake.file_requests().empty());
    EXPECT_EQ(fake.file_requests().back().start, step.opened_at);
  }
}

}  // namespace
}  // namespace parlix::choosers

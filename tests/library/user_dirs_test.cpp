/*
 * Covers finding the user's documents folder from the text of user-dirs.dirs, and the storage
 * folder derived from it. lookup is tested on plain strings with the home folder passed in, so it
 * needs no files. documents_dir and get_storage_dir find the file themselves and are tested in a
 * temporary home.
 */
#include "library/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "library/session_files.h"
#include "support/temp_home.h"

namespace parlix::user_dirs {
namespace {

namespace fs = std::filesystem;

TEST(UserDirs, ReadsAFolderTheWayTheFileDefinesIt) {
  const fs::path home = "/home/anna";
  struct Case {
    const char* name;
    const char* file;
    // Stays empty when the text gives no usable folder, which is where documents_dir falls back to
    // Documents.
    std::optional<fs::path> documents;
  };
  // The whole key must match, so XDG_DOCUMENTS_DIRS does not count. "$HOME/" must come back
  // without its slash, since paths are compared part by part and a trailing slash would make them
  // differ.
  const Case cases[] = {
      {"below home", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       home / "Dokumente"},
      {"absolute", "XDG_DOCUMENTS_DIR=\"/data/anna/docs\"", fs::path("/data/anna/docs")},
      {"with a blank and escapes", "XDG_DOCUMENTS_DIR=\"$HOME/Mes \\\"documents\\\"\"\n", home / "Mes \"documents\""},
      {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home},
      {"last line wins", "XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", home / "B"},
      {"commented out", "# XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", std::nullopt},
      {"relative, which the file does not allow", "XDG_DOCUMENTS_DIR=\"Docs\"\n", std::nullopt},
      {"unquoted", "XDG_DOCUMENTS_DIR=$HOME/Docs\n", std::nullopt},
      {"unterminated", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\n", std::nullopt},
      {"another key only", "XDG_DOCUMENTS_DIRS=\"$HOME/Docs\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup(c.file, "XDG_DOCUMENTS_DIR", home), c.documents);
  }
}

class StorageDefault : public testing::TempHome {};

TEST_F(StorageDefault, AnEmptySettingIsParlixInTheUsersDocumentsFolder) {
  // No user-dirs file: the English folder name.
  EXPECT_EQ(documents_dir(), home() / "Documents");
  EXPECT_EQ(session_files::get_storage_dir(""), home() / "Documents/Parlix");

  write_file("home/.config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(documents_dir(), home() / "Dokumente");
  EXPECT_EQ(session_files::get_storage_dir(""), home() / "Dokumente/Parlix");
  // A stored folder is kept as it is, the old default included.
  EXPECT_EQ(session_files::get_storage_dir("~/Documents/Parlix"), home() / "Documents/Parlix");
  // Only an empty setting follows the desktop's folder; an absolute path comes back unchanged.
  EXPECT_EQ(session_files::get_storage_dir("/srv/notes"), fs::path("/srv/notes"));

  // The file is read afresh: the user moved the folder.
  write_file("home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + (root() / "docs").string() + "\"\n");
  EXPECT_EQ(session_files::get_storage_dir(""), root() / "docs/Parlix");
  write_file("home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"docs\"\n");
  // The fallback is the English folder, not the last usable value read a moment before.
  EXPECT_EQ(session_files::get_storage_dir(""), home() / "Documents/Parlix") << "an unusable value is ignored";
}

}  // namespace
}  // namespace parlix::user_dirs

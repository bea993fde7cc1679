/*
 * Checks the renaming of a session, whose id is a date, a time and a title joined by underscores
 * and starts the name of each of its files. A rename cleans the title, keeps the date and time,
 * refuses an id that another session's files use, moves the files and updates the title source and
 * the summary's session id. Most tests build a session in a temporary folder, rename it, and
 * compare the listing, the contents and what the library's readers find. Title cleaning, the
 * single file move and the id rewrite are also tested on their own.
 */
#include "library/rename.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "library/sessions.h"
#include "session_folder.h"

namespace parlix::sessions {
namespace {
namespace fs = std::filesystem;
using testing::SessionFolder;

constexpr std::string_view kId = "2025-03-07_14-05-09_Gesprek";

class SessionRenameTest : public SessionFolder {
 protected:
  std::string name(std::string_view id, std::string_view suffix) { return fmt::format("{}{}", id, suffix); }
  // Sorted, because a directory iterator gives its entries in no set order.
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Writes six files that share the id, three of them audio. The "auto" title source and the
  // second, indented session_id let tests tell a rewritten line from one left alone.
  void put_session(std::string_view id) {
    put(name(id, ".md"), "---\nduration: 60\ntitle_source: auto\n---\n# Conversation\n\n**[00:00]** Hi\n\n");
    put(name(id, ".mp3"), "mp3");
    put(name(id, ".wav"), "wav");
    put(name(id, ".mpeg"), "mpeg");
    put(name(id, "_upgrade.md"), "---\nstatus: complete\n---\nUp\n");
    put(name(id, "_summary.md"),
        fmt::format("---\nid: sum-1\nsession_id: {}\n  session_id: {}\nstatus: complete\n---\n\n# Overview\n\nO\n\n",
                    id, id));
  }
};

TEST_F(SessionRenameTest, MovesEveryFileAndRecordsTheTitleSource) {
  put_session(kId);
  const auto renamed = rename_session_files(folder(), kId, "  Q1: plan / budget?  ", "manual");
  ASSERT_TRUE(renamed) << renamed.error();
  // The outer blanks go, the colon, slash and question mark each become an underscore, and the
  // inner blanks stay.
  const std::string id = "2025-03-07_14-05-09_Q1_ plan _ budget_";
  EXPECT_EQ(*renamed, id);
  EXPECT_EQ(listing(), (std::vector<std::string>{name(id, ".md"), name(id, ".mp3"), name(id, ".mpeg"), name(id, ".wav"),
                                                 name(id, "_summary.md"), name(id, "_upgrade.md")}));
  EXPECT_EQ(get(name(id, ".md")), "---\nduration: 60\ntitle_source: manual\n---\n# Conversation\n\n**[00:00]** Hi\n\n");
  // Only the unindented line follows the new id.
  EXPECT_EQ(
      get(name(id, "_summary.md")),
      fmt::format("---\nid: sum-1\nsession_id: {}\n  session_id: {}\nstatus: complete\n---\n\n# Overview\n\nO\n\n", id,
                  kId));
  EXPECT_EQ(read_title_source(folder(), id), "manual");
  const auto detail = load_session_detail(folder(), id);
  ASSERT_TRUE(detail);
  // With mp3, wav and mpeg files all present, the mp3 is the one reported.
  EXPECT_EQ(detail->audio_file, name(id, ".mp3"));
  EXPECT_EQ(detail->premium_text, "Up\n");
}

// "notes" has too few parts between underscores to be an id. The next two have enough, but a slash
// or a double dot is refused. Control characters are stripped before the title is checked, so
// "\x01\x02" is as empty as blanks.
TEST_F(SessionRenameTest, RefusedInputsTouchNothing) {
  put_session(kId);
  const auto before = listing();
  struct Case {
    std::string id, title, error;
  };
  const Case cases[] = {
      {"notes", "T", "Cannot parse session ID format"},
      {"a/b_c_d", "T", "Invalid session ID"},
      {"a..b_c_d", "T", "Invalid session ID"},
      {std::string(kId), "   ", "Title cannot be empty"},
      {std::string(kId), "\x01\x02", "Title cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.title);
    const auto r = rename_session_files(folder(), c.id, c.title, "manual");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(listing(), before);
}

// The trimmed title leads to the id the session already has, so its own files must not count as
// another session in the way.
TEST_F(SessionRenameTest, SameTitleOnlySetsTheTitleSource) {
  put_session(kId);
  const auto renamed = rename_session_files(folder(), kId, " Gesprek ", "manual");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, kId);
  EXPECT_EQ(read_title_source(folder(), kId), "manual");
  EXPECT_TRUE(has(name(kId, ".mp3")));
}

TEST_F(SessionRenameTest, NeverReplacesAnotherSessionsFiles) {
  put_session(kId);
  const std::string other = "2025-03-07_14-05-09_Weekly";
  // Any one file of the other session blocks the rename, also one this session lacks.
  for (const std::string_view suffix : {".md", ".flac", "_summary.md"}) {
    SCOPED_TRACE(std::string(suffix));
    put(name(other, suffix), "other");
    const auto before = listing();
    const auto r = rename_session_files(folder(), kId, "Weekly", "manual");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("A session named {} already exists", other));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(get(name(other, suffix)), "other");
    // Removed so that the next suffix is again the only file in the way.
    fs::remove(folder() / name(other, suffix));
  }
}

TEST_F(SessionRenameTest, FailureHalfWayPutsMovedFilesBack) {
  put_session(kId);
  const auto before = listing();
  int calls = 0;
  // Two real moves succeed before the third call fails, so two of the six files have to be put
  // back. Later calls work again.
  const MoveFile failing_third = [&](const fs::path& from, const fs::path& to) -> std::expected<void, IoError> {
    if (++calls == 3) return std::unexpected(IoError::from_errno(EIO));
    return move_no_replace(from, to);
  };
  const auto r = rename_session_files(folder(), kId, "New", "manual", failing_third);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Input/output error");
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_title_source(folder(), kId), "auto");
}

// With only audio present the move still succeeds, and recording the title source creates a
// transcript that holds just the header.
TEST_F(SessionRenameTest, MissingTranscriptStillMovesTheRest) {
  put(name(kId, ".m4a"), "a");
  const auto r = rename_session_files(folder(), kId, "Call", "auto");
  ASSERT_TRUE(r);
  EXPECT_EQ(listing(), (std::vector<std::string>{name(*r, ".m4a"), name(*r, ".md")}));
  EXPECT_EQ(get(name(*r, ".md")), "---\ntitle_source: auto\n---\n");
}

// A missing transcript is normally created, so without this refusal a rename could make a session
// out of nothing. "Call" would change the id and "Gesprek" would keep it, which covers both paths.
TEST_F(SessionRenameTest, ASessionWithoutFilesIsNotMadeAnew) {
  for (const auto title : {"Call", "Gesprek"}) {
    SCOPED_TRACE(title);
    const auto r = rename_session_files(folder(), kId, title, "manual");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Session not found: {}", kId));
    EXPECT_TRUE(listing().empty());
  }
}

// A transcript whose id ends in "_summary" or "_upgrade" would have the name of another session's
// companion file, so a hyphen is added. The bare title "summary" needs it too, because the
// underscore after the time comes right before it. A blank, a capital or a further ".md" breaks
// the match, so those titles stay as they are.
TEST_F(SessionRenameTest, ATitleNeverGivesAnIdReadAsACompanionFile) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Notes/summary", "Notes_summary-"},
      {"Plan_upgrade", "Plan_upgrade-"},
      {"summary", "summary-"},
      {"upgrade ", "upgrade-"},
      {"Notes summary", "Notes summary"},
      {"Notes_Summary", "Notes_Summary"},
      {"x_summary.md", "x_summary.md"},
  };
  // The id moves on with each case, so every rename starts from the files the last one left.
  std::string id(kId);
  put_session(id);
  for (const auto& [title, part] : cases) {
    SCOPED_TRACE(title);
    const auto r = rename_session_files(folder(), id, title, "manual");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, fmt::format("2025-03-07_14-05-09_{}", part));
    id = *r;
    // The library lists the session under its new id, with every one of its files.
    const auto sessions = scan_sessions(folder());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, id);
    EXPECT_EQ(sessions[0].audio_file, name(id, ".mp3"));
    EXPECT_EQ(search_session_ids(folder(), "Hi"), std::vector<std::string>{id});
    EXPECT_EQ(load_session_detail(folder(), id)->premium_text, "Up\n");
  }
  // At the length limit too.
  const std::string prefix = "2025-03-07_14-05-09_";
  // The prefix takes 20 bytes and "_summary" 8, so the new id fills kMaxSessionIdBytes exactly.
  // The hyphen has no room of its own and must replace the final "y".
  const std::string longest = std::string(kMaxSessionIdBytes - prefix.size() - 8, 'a') + "_summary";
  const auto r = rename_session_files(folder(), id, longest, "manual");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, prefix + longest.substr(0, longest.size() - 1) + "-");
}

// A plain POSIX rename would replace the target. This move must fail and leave both files as they
// were, which is what keeps a rename from overwriting another session.
TEST_F(SessionRenameTest, MoveNoReplaceNeverReplacesAnExistingFile) {
  put("from.md", "from");
  put("to.md", "to");
  const auto moved = move_no_replace(folder() / "from.md", folder() / "to.md");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, std::errc::file_exists);
  EXPECT_EQ(read_file(folder() / "to.md"), "to");
  EXPECT_EQ(read_file(folder() / "from.md"), "from");
  ASSERT_TRUE(move_no_replace(folder() / "from.md", folder() / "new.md"));
  EXPECT_EQ(read_file(folder() / "new.md"), "from");
  EXPECT_FALSE(fs::exists(folder() / "from.md"));
}

TEST(SessionTitles, SanitisedForFileNames) {
  // Characters such as slashes and quotes become underscores, a run of dots shrinks to one, and
  // control characters vanish. The explicit length 8 keeps the bytes after the NUL in the view. In
  // the last case U+2065 and U+206A lie on either side of the removed U+2066 to U+2069, so they
  // catch a range that is one too wide.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  Q1: plan / budget?  ", "Q1_ plan _ budget_"},
      {"a<b>c|d*e\"f\\g", "a_b_c_d_e_f_g"},
      {"x...y..z.", "x.y.z."},
      {"..", "."},
      {"tab\there\x7f", "tabhere"},
      {std::string_view("nul\0byte", 8), "nulbyte"},
      {"Ärger é ✓", "Ärger é ✓"},
      {" \x01 ", ""},
      // Bidirectional embeddings, overrides and isolates would let the name display as another.
      {"invoice\u202Egpj.exe", "invoicegpj.exe"},
      {"\u202A\u202B\u202C\u202D a \u2066\u2067\u2068\u2069", "a"},
      {"keep\u200E\u2065\u206A", "keep\u200E\u2065\u206A"},
  };
  for (const auto& [title, expected] : cases) {
    SCOPED_TRACE(text::debug_quoted(title));
    EXPECT_EQ(sanitize_title(title), expected);
  }
}

// Each é takes two bytes, so the title is 400 bytes, beyond the usual 255 for a file name. The cut
// must fall between characters to stay valid UTF-8, and must leave room for suffixes as long as
// "_summary.md".
TEST_F(SessionRenameTest, LongTitlesKeepEveryFileNameWithinLimits) {
  put_session(kId);
  std::string title;
  for (int i = 0; i < 200; ++i) title += "é";
  const auto r = rename_session_files(folder(), kId, title, "manual");
  ASSERT_TRUE(r) << r.error();
  EXPECT_LE(r->size(), kMaxSessionIdBytes);
  EXPECT_TRUE(text::is_valid_utf8(*r));
  EXPECT_TRUE(load_session_detail(folder(), *r));
  EXPECT_TRUE(has(name(*r, "_summary.md")));
}

// Only a session_id line inside a closed header block is rewritten, whether or not it has a value
// or a blank after the colon. With CRLF input the lines up to the closing one come out with plain
// line feeds, while the closing line's ending and the body stay as they were.
TEST(SummarySessionId, RewriteKeepsTheBlockLayout) {
  const std::pair<std::string, std::string> cases[] = {
      {"---\nid: a\nsession_id: old\n---\n\nbody", "---\nid: a\nsession_id: new\n---\n\nbody"},
      {"---\r\nsession_id:x\r\n---\r\nB", "---\nsession_id: new\n---\r\nB"},
      {"---\nsession_id:\n---\n", "---\nsession_id: new\n---\n"},
      {"no block session_id: old", "no block session_id: old"},
      {"---\nsession_id: old\n", "---\nsession_id: old\n"},  // never closed
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    EXPECT_EQ(rewrite_yaml_session_id(before, "new"), after);
  }
}

}  // namespace
}  // namespace parlix::sessions

/*
 * Pins the exact bytes the session file functions leave on disk, and the paths and ids they hand
 * out. A test puts files into the fixture's storage folder, makes its calls and compares the whole
 * file or the returned value, so a stray newline is a failure too. The fixture pins the time zone
 * and supplies the clock, which is why headings and ids can stand here as literals. The last two
 * tests cover claims, which reserve an id before the work that took it has written its files.
 */
#include "library/session_files.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "library/session_id_claims.h"
#include "session_folder.h"

namespace parlix::session_files {
namespace {
namespace fs = std::filesystem;
using testing::SessionFolder;

class SessionFilesTest : public SessionFolder {};

// A complete session file: the front matter block, then the transcript. The part from the first "#
// " onward is also used alone, as the file before it has front matter, so no "# " may appear
// inside the block.
constexpr std::string_view kFinished =
    "---\n"
    "duration: 1834\n"
    "title_source: auto\n"
    "checklist_name: \"Intake\"\n"
    "checklist_items:\n"
    "- [x] Budget discussed\n"
    "- [ ] Next meeting planned\n"
    "---\n"
    "# Conversation 2026-03-14 09:00\n"
    "\n"
    "**[00:00]** Good afternoon, everyone.\n"
    "\n"
    "**[00:30]** Shall we start?\n"
    "\n";

// Gives the checklist lines of kFinished: a true item is written as "- [x]", a false one as "- [
// ]". The two must change together.
sessions::ChecklistResult intake() { return {"Intake", {{"Budget discussed", true}, {"Next meeting planned", false}}}; }

TEST_F(SessionFilesTest, RecordingSequenceWritesExactBytes) {
  const fs::path md = folder() / "s.md";
  // The file does not exist yet, so this first append creates it and writes the heading above the
  // paragraph.
  ASSERT_TRUE(append_to_markdown(md, "00:00", "Good afternoon, everyone.", "en", clock));
  // Three minutes pass, yet the next paragraph is marked 00:30 and the heading keeps 09:00: a
  // paragraph's mark is the text passed in, not a time read from the clock.
  clock.advance(std::chrono::minutes(3));
  // The heading is written once: a later language change does not add or alter it.
  ASSERT_TRUE(append_to_markdown(md, "00:30", "Shall we start?", "nl", clock));
  EXPECT_EQ(get("s.md"), kFinished.substr(kFinished.find("# ")));

  ASSERT_TRUE(prepend_frontmatter(md, 1834, intake(), "auto"));
  EXPECT_EQ(get("s.md"), kFinished);
  ASSERT_TRUE(prepend_frontmatter(md, 1834, intake(), "auto"));
  EXPECT_EQ(get("s.md"), kFinished) << "a second run replaces the block, it does not stack";
  // The rewrite must leave no temporary file beside the session.
  EXPECT_FALSE(has("s.md.tmp"));

  ASSERT_TRUE(upsert_frontmatter_field(md, "title_source", "manual"));
  std::string expected(kFinished);
  // 18 is the length of "title_source: auto", so just that text is swapped and every other byte of
  // the file has to stay as it was.
  expected.replace(expected.find("title_source: auto"), 18, "title_source: manual");
  EXPECT_EQ(get("s.md"), expected);
}

TEST_F(SessionFilesTest, HeadingWordFollowsLanguageExactly) {
  // The language code is matched with its case: "nl" gives "Gesprek", while "NL" falls back to
  // "Conversation", as a code without a word of its own does.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"nl", "Gesprek"},      {"de", "Gespräch"},       {"es", "Conversación"}, {"fr", "Conversation"},
      {"NL", "Conversation"}, {"auto", "Conversation"}, {"", "Conversation"},   {"en", "Conversation"}};
  for (const auto& [language, word] : cases) {
    SCOPED_TRACE(std::string(language));
    const fs::path md = folder() / fmt::format("h-{}.md", language);
    put(md.filename().string(), "");  // an empty file gets the heading too
    ASSERT_TRUE(append_to_markdown(md, "05:30", "x", language, clock));
    EXPECT_EQ(get(md.filename().string()), fmt::format("# {} 2026-03-14 09:00\n\n**[05:30]** x\n\n", word));
  }
}

TEST_F(SessionFilesTest, PrependHandlesMissingInvalidAndQuotedInput) {
  // A missing file is no error: it is created with the block alone, and without a checklist the
  // two checklist keys are left out.
  ASSERT_TRUE(prepend_frontmatter(folder() / "new.md", 7, std::nullopt, "auto"));
  EXPECT_EQ(get("new.md"), "---\nduration: 7\ntitle_source: auto\n---\n");

  // The bytes 0xff and 0xfe never occur in UTF-8. Such a file is refused, and its bytes must stay
  // as they were.
  const std::string invalid = "# Conversation\n\n**[00:00]** \xff\xfe\n\n";
  put("bad.md", invalid);
  EXPECT_FALSE(prepend_frontmatter(folder() / "bad.md", 7, std::nullopt, "auto"));
  EXPECT_EQ(get("bad.md"), invalid);

  // The old block goes as a whole, so "source: x" is not carried over, and the blank lines between
  // the closing marker and the body are dropped.
  put("q.md", "---\nduration: 1\nsource: x\n---\n\n\nbody\n");
  ASSERT_TRUE(prepend_frontmatter(folder() / "q.md", 2, sessions::ChecklistResult{"A \"B\"", {{"c", true}}}, "auto"));
  EXPECT_EQ(get("q.md"),
            "---\nduration: 2\ntitle_source: auto\nchecklist_name: \"A \"B\"\"\nchecklist_items:\n"
            "- [x] c\n---\nbody\n");
}

TEST_F(SessionFilesTest, UpsertKeepsLayoutAndMatchesWholeKeys) {
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      // no such key: added as the block's last line
      {"---\nduration: 3\n---\nbody", "---\nduration: 3\ntitle_source: manual\n---\nbody"},
      // indented key replaced, a longer key with the same start kept
      {"---\n  title_source: auto\ntitle_sources: x\n---\nB", "---\ntitle_source: manual\ntitle_sources: x\n---\nB"},
      // every matching line replaced
      {"---\ntitle_source: a\ntitle_source: b\n---\n", "---\ntitle_source: manual\ntitle_source: manual\n---\n"},
      // empty block
      {"---\n---\nX", "---\ntitle_source: manual\n---\nX"},
      // no block at all: one is prepended
      {"# Heading\n", "---\ntitle_source: manual\n---\n# Heading\n"},
      // unclosed opening marker: left as it is
      {"---\ntitle_source: auto\n", "---\ntitle_source: auto\n"},
      // CRLF block lines lose their "\r"; the rest stays
      {"---\r\nduration: 1\r\n---\r\nB", "---\nduration: 1\ntitle_source: manual\n---\r\nB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    put("u.md", c.before);
    // The result is true for the unclosed block as well, where nothing is written into it. True
    // therefore does not prove that the field is now in the file.
    ASSERT_TRUE(upsert_frontmatter_field(folder() / "u.md", "title_source", "manual"));
    EXPECT_EQ(get("u.md"), c.after);
  }
  // With no file there, one is made that holds just the new block.
  ASSERT_TRUE(upsert_frontmatter_field(folder() / "missing.md", "title_source", "auto"));
  EXPECT_EQ(get("missing.md"), "---\ntitle_source: auto\n---\n");
}

TEST_F(SessionFilesTest, RewritesNeverReplaceUnreadableFiles) {
  // A FIFO exists but is no regular file, so it must not be taken for a missing file and written
  // anew. A plain blocking open for reading would also wait here for a writer and hang the test.
  ASSERT_EQ(::mkfifo((folder() / "x.md").c_str(), 0600), 0);
  EXPECT_FALSE(append_to_markdown(folder() / "x.md", "00:00", "t", "en", clock));
  EXPECT_FALSE(prepend_frontmatter(folder() / "x.md", 1, std::nullopt, "auto"));
  EXPECT_FALSE(upsert_frontmatter_field(folder() / "x.md", "k", "v"));
  struct stat st {};
  // lstat looks at what now has this name. Had a call renamed a new file over it, the type would
  // be a regular file.
  ASSERT_EQ(::lstat((folder() / "x.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(SessionFilesTest, UpgradeDocumentBytesAndBody) {
  // Just the model and region are filled in here, and the fields left unset get no line at all,
  // not an empty one.
  UpgradeDocument d;
  d.model = "gemini-2.5-pro";
  d.region = "europe-west4";
  ASSERT_TRUE(write_upgrade_markdown(folder(), "s", d, ""));
  EXPECT_EQ(get("s_upgrade.md"), "---\nstatus: complete\nmodel: gemini-2.5-pro\nregion: europe-west4\n---\n\n");

  d.started_at = "2026-03-14T09:00:00.000Z";
  d.completed_at = "2026-03-14T09:05:00.000Z";
  d.prompt_tokens = 1;
  d.output_tokens = 2;
  // This is 2^64 - 1, the largest unsigned 64-bit value. Passing through a signed type on its way
  // to the file would change it.
  d.total_tokens = 18446744073709551615ull;
  d.model_version = "v1";
  // The second write for the same id replaces the first document. A body that has text follows the
  // closing marker directly, without a blank line.
  ASSERT_TRUE(write_upgrade_markdown(folder(), "s", d, "Text\n"));
  EXPECT_EQ(get("s_upgrade.md"),
            "---\nstatus: complete\nmodel: gemini-2.5-pro\nregion: europe-west4\n"
            "started_at: 2026-03-14T09:00:00.000Z\ncompleted_at: 2026-03-14T09:05:00.000Z\n"
            "prompt_tokens: 1\noutput_tokens: 2\ntotal_tokens: 18446744073709551615\nmodel_version: v1\n---\nText\n");
  EXPECT_EQ(read_upgrade_body(folder(), "s"), "Text\n");

  // Newlines after the closing marker are not part of the body, and text without an opening marker
  // is all body. "--" is shorter than a marker and must be handled without reading past its end.
  const std::pair<std::string, std::optional<std::string>> bodies[] = {
      {"---\nstatus: complete\n---\n\n\nText", "Text"}, {"plain text", "plain text"},           {"--", "--"},
      {"---\nno closing marker\n", std::nullopt},       {"---\n\xff\n---\nText", std::nullopt},  // not UTF-8:
                                                                                                 // unreadable
  };
  for (const auto& [text, body] : bodies) {
    SCOPED_TRACE(text);
    put("b_upgrade.md", text);
    EXPECT_EQ(read_upgrade_body(folder(), "b"), body);
  }
  EXPECT_EQ(read_upgrade_body(folder(), "missing"), std::nullopt);
  // An id that would lead out of the folder is refused.
  EXPECT_FALSE(write_upgrade_markdown(folder(), "../x", d, "t"));
}

TEST_F(SessionFilesTest, StorageDirResolution) {
  // Only "~" followed by a slash or a backslash stands for the home folder. A lone "~", another
  // user's "~bob" and a relative path come back unchanged.
  EXPECT_EQ(get_storage_dir("~/Documents/Parlix"), home() / "Documents/Parlix");
  EXPECT_EQ(get_storage_dir("~\\x"), home() / "x");
  EXPECT_EQ(get_storage_dir("~"), fs::path("~"));
  EXPECT_EQ(get_storage_dir("~bob/x"), fs::path("~bob/x"));
  EXPECT_EQ(get_storage_dir("rel/dir"), fs::path("rel/dir"));
  EXPECT_EQ(get_storage_dir(""), home() / "Documents/Parlix");
  EXPECT_EQ(get_storage_dir(std::nullopt), home() / "Gesprekken");

  const fs::path nested = folder() / "a/b";
  ASSERT_TRUE(ensure_storage_dir(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  put("file", "x");
  EXPECT_TRUE(ensure_storage_dir(folder() / "file")) << "an existing path is left alone";
  // The parent is a regular file, so the folder cannot be made and the call reports it.
  EXPECT_FALSE(ensure_storage_dir(folder() / "file/sub"));
}

TEST_F(SessionFilesTest, GeneratedIdsSkipTakenSeconds) {
  EXPECT_EQ(generate_session_id(folder(), clock, kRecordingWord), "2026-03-14_09-00-00_Gesprek");
  // A second counts as taken whatever the extension or suffix of the file that uses it. With 00,
  // 01 and 02 in use, the next id gets 03.
  put("2026-03-14_09-00-00_Gesprek.md", "");
  put("2026-03-14_09-00-01_Gesprek.mpeg", "");
  put("2026-03-14_09-00-02_Gesprek_summary.md", "");
  EXPECT_EQ(generate_session_id(folder(), clock, kRecordingWord), "2026-03-14_09-00-03_Gesprek");
  // The word is part of the id, so files named Gesprek do not block the same second for Upload.
  EXPECT_EQ(generate_session_id(folder(), clock, "Upload"), "2026-03-14_09-00-00_Upload");

  // Ids taken by work whose files are not there yet count as taken files do.
  const auto held = [](std::string_view id) {
    return id == "2026-03-14_09-00-03_Gesprek" || id == "2026-03-14_09-00-05_Gesprek";
  };
  // Files take 00 to 02 and the predicate takes 03, which leaves 04. The held 05 lies beyond the
  // first free second and has no effect.
  EXPECT_EQ(generate_session_id(folder(), clock, kRecordingWord, held), "2026-03-14_09-00-04_Gesprek");
  EXPECT_EQ(generate_session_id(folder(), clock, "Upload", held), "2026-03-14_09-00-00_Upload");
}

TEST_F(SessionFilesTest, AClaimedIdIsNotHandedOutAgainUntilItsClaimIsDropped) {
  SessionIdClaims claims;
  auto first = claims.claim(folder(), clock, "Gesprek");
  auto second = claims.claim(folder(), clock, "Gesprek");
  EXPECT_EQ(first.id(), "2026-03-14_09-00-00_Gesprek");
  EXPECT_EQ(second.id(), "2026-03-14_09-00-01_Gesprek");
  // This claim is a temporary that ends with the statement, so the Upload id is free again on the
  // next line.
  EXPECT_EQ(claims.claim(folder(), clock, "Upload").id(), "2026-03-14_09-00-00_Upload");

  first.release();
  EXPECT_EQ(claims.claim(folder(), clock, "Gesprek").id(), "2026-03-14_09-00-00_Gesprek");
  // Once the work's own files are there, the folder keeps the id taken after its claim is gone.
  {
    // The released 00 is claimed once more, and a file is written under it before the claim ends
    // with the block.
    auto with_files = claims.claim(folder(), clock, "Gesprek");
    put(with_files.id() + ".mp3", "x");
  }
  // 00 is now taken by the mp3 file and 01 is still claimed by second, so 02 comes next.
  EXPECT_EQ(claims.claim(folder(), clock, "Gesprek").id(), "2026-03-14_09-00-02_Gesprek");

  // A claim moved away gives its id back once, from where it went.
  auto moved = std::move(second);
  // Assigning to the emptied second must not release 01, which moved now holds. The new id is
  // therefore 02.
  second = claims.claim(folder(), clock, "Gesprek");
  EXPECT_EQ(second.id(), "2026-03-14_09-00-02_Gesprek");
  // Assigning an empty claim drops the one held, so 01 becomes free while 02 stays with second.
  moved = SessionIdClaims::Claim();
  EXPECT_EQ(claims.claim(folder(), clock, "Gesprek").id(), "2026-03-14_09-00-01_Gesprek");
}

TEST_F(SessionFilesTest, ClaimsMadeAtOnceWithinOneSecondAreAllDifferent) {
  SessionIdClaims claims;
  constexpr int kThreads = 8;
  // Sized beforehand so each thread assigns to its own element and the vector never grows
  // meanwhile. Keeping the claims here also keeps their ids reserved until they are compared.
  std::vector<SessionIdClaims::Claim> taken(kThreads);
  {
    // A jthread joins when destroyed, so the end of this block waits for all the claims before
    // they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { taken[static_cast<std::size_t>(i)] = claims.claim(folder(), clock, "Upload"); });
  }
  // A set drops duplicates, so its size equals the thread count only if no two threads got the
  // same id.
  std::set<std::string> ids;
  for (const auto& c : taken) ids.insert(c.id());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));

  // A claim may outlive the claims it came from.
  auto kept = std::make_unique<SessionIdClaims>()->claim(folder(), clock, "Upload");
  // The SessionIdClaims object was destroyed at the end of the statement above, so the claim has
  // to keep alive whatever it needs, also for its own release later.
  EXPECT_FALSE(kept.id().empty());
}

}  // namespace
}  // namespace parlix::session_files

/*
 * Checks how transcripts on disk become sessions. The folder tests write small Markdown, audio and
 * link files, then run the listing, the detail loader, the search and the small lookup functions
 * over the same folder and compare what they report. The listing and the detail loader work out
 * some values differently, so several tests state both results for one file. The remaining tests
 * need no folder: they compare the search's own lower-casing with the general text functions, and
 * pin down how names are parsed and which ids are accepted.
 */
#include "library/sessions.h"

#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "library/search_text.h"
#include "library/session_id.h"
#include "session_folder.h"

namespace parlix::sessions {
namespace {
namespace fs = std::filesystem;
using testing::SessionFolder;

class SessionLibraryTest : public SessionFolder {
 protected:
  // Finds a summary by id, so a test need not depend on the listing's order. The pointer refers
  // into the caller's vector and is valid only while that vector lives unchanged; a missing id
  // gives null, which callers must assert on before they dereference it.
  const SessionSummary* listed(const std::vector<SessionSummary>& list, const std::string& id) {
    for (const auto& s : list)
      if (s.id == id) return &s;
    return nullptr;
  }
};

TEST_F(SessionLibraryTest, ListsOnlyTranscripts) {
  // Apart from a.md and its audio file, these names must not produce a session: companions of a, a
  // hidden file, a lock file, a temporary copy, an upper-case extension, an empty stem and a
  // foreign extension. The content is a valid transcript throughout, so the name alone has to
  // decide.
  for (const char* name : {"a.md", "a_upgrade.md", "a_summary.md", ".hidden.md", "~$lock.md", "a.md.tmp", "A.MD",
                           "a.mp3", ".md", "notes.txt"})
    put(name, "**[00:00]** x\n");
  // A FIFO and a directory carry perfectly good transcript names, so the listing must look at the
  // file type too. Opening a FIFO to read can block when nobody writes to it, which would hang the
  // scan.
  ASSERT_EQ(::mkfifo((folder() / "x.md").c_str(), 0600), 0);
  fs::create_directories(folder() / "d.md");
  const auto list = scan_sessions(folder());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].audio_file, "a.mp3");
  EXPECT_EQ(list[0].markdown_file, "a.md");
  // A folder that does not exist lists as empty instead of raising an error.
  EXPECT_TRUE(scan_sessions(folder() / "missing").empty());
}

TEST_F(SessionLibraryTest, MalformedTranscriptsNeverFailTheReaders) {
  struct Case {
    std::string name, bytes;
    // A closed frontmatter block settles the listed duration, even when its value is unusable:
    // "abc" gives 0. Without such a block it is the last label plus 30 seconds, so 12:30 gives 750
    // + 30 = 780, counting a label with no text. A last label at zero, or one that cannot be read
    // as minutes and seconds, gives 0.
    std::uint32_t list_duration;
    std::string preview;
    std::optional<std::uint32_t> detail_duration;  // none: the detail fails
  };
  // The detail falls back to its chunks whenever the header yields no positive duration: the last
  // chunk with text, plus 30. So the first case gives 300 + 30 = 330, as the empty 12:30 block is
  // dropped, and "letters" gives 30 + 30 = 60 where the list says 0. With no chunks the result is
  // 0. A value past 32 bits counts as unusable and does not wrap.
  const Case cases[] = {
      {"no-block-empty-last", "# H\n\n**[05:00]** Hello\n\n**[12:30]** \n\n", 780, "Hello", 330},
      {"zero-duration", "---\nduration: 0\n---\n**[01:00]** a\n", 0, "a", 90},
      {"only-00-00", "**[00:00]** Hello\n", 0, "Hello", 30},
      {"plus-sign", "---\nduration: +42\n---\n", 42, "", 42},
      {"above-u32", "---\nduration: 4294967296\n---\n", 0, "", 0},
      {"letters", "---\nduration: abc\n---\n**[00:30]** t\n", 0, "t", 60},
      {"negative", "---\nduration: -5\n---\n", 0, "", 0},
      {"largest-u32", "---\nduration: 4294967295\n---\n", 4294967295u, "", 4294967295u},
      {"bad-label", "**[ab:30]** x\n**[1:02:03]** y\n", 0, "x y", 30},
      {"missing-block-end", "---\nduration: 5\n**[00:10]** Hi\n", 40, "Hi", 40},
      {"invalid-utf8", "---\nduration: 5\n---\n**[00:10]** \xc3\x28\n", 0, "", std::nullopt},
      {"crlf", "---\r\nduration: 9\r\n---\r\n**[00:10]** Hi\r\n", 9, "Hi", 9},
      {"empty", "", 0, "", 0},
  };
  for (const auto& c : cases) put(c.name + ".md", c.bytes);
  const auto list = scan_sessions(folder());
  // A broken transcript still has its entry in the list; even the file with invalid UTF-8 appears,
  // with no preview and a zero duration.
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* s = listed(list, c.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->duration_seconds, c.list_duration);
    EXPECT_EQ(s->text, c.preview);
    const auto detail = load_session_detail(folder(), c.name);
    // Stops before the detail is dereferenced if success and failure are mixed up; only the
    // invalid UTF-8 case expects a failure.
    ASSERT_EQ(detail.has_value(), c.detail_duration.has_value());
    if (detail) {
      EXPECT_EQ(detail->duration_seconds, *c.detail_duration);
    }
  }
  EXPECT_EQ(load_session_detail(folder(), "invalid-utf8").error(), "stream did not contain valid UTF-8");

  // Created after the scan above, so it does not disturb the count of listed sessions. The calls
  // below must return without waiting for a writer on the FIFO.
  ASSERT_EQ(::mkfifo((folder() / "fifo.md").c_str(), 0600), 0);
  EXPECT_EQ(load_session_detail(folder(), "fifo").error(), "not a regular file");
  EXPECT_EQ(load_session_detail(folder(), "nope").error(), "Session not found: nope");
  // The id is rejected by its form, which is a different error from a well-formed id that has no
  // file.
  EXPECT_EQ(load_session_detail(folder(), "../x").error(), "Invalid session ID");
  EXPECT_TRUE(search_session_ids(folder(), "anything").empty());
  EXPECT_EQ(read_title_source(folder(), "fifo"), "");
}

TEST_F(SessionLibraryTest, ChecklistParsing) {
  // A checklist needs both a non-empty name and at least one item. Blank lines, comments and other
  // list entries do not end the items, so b is still found in the third case. Another key does end
  // them: in the last case "notes" cuts off b, while the name may come after the items.
  const std::pair<std::string, std::optional<ChecklistResult>> cases[] = {
      {"---\nchecklist_name: \"\"\nchecklist_items:\n- [x] a\n---\n", std::nullopt},
      {"---\nchecklist_name: \"N\"\nchecklist_items:\n---\n", std::nullopt},
      {"---\nchecklist_name: \"N\"\nchecklist_items:\n- [x] a\n\n# note\n- other\n- [ ] b\n---\n",
       ChecklistResult{"N", {{"a", true}, {"b", false}}}},
      {"---\nchecklist_items:\n- [x] a\nnotes: x\n- [ ] b\nchecklist_name: N\n---\n",
       ChecklistResult{"N", {{"a", true}}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto got = parse_frontmatter(text).checklist;
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, expected->name);
    ASSERT_EQ(got->items.size(), expected->items.size());
    for (std::size_t i = 0; i < got->items.size(); ++i) {
      EXPECT_EQ(got->items[i].text, expected->items[i].text);
      EXPECT_EQ(got->items[i].checked, expected->items[i].checked);
    }
  }
  // When a key is repeated the last value wins, quotes around a value are removed, and the blank
  // line after the block is not part of the body.
  const auto fm = parse_frontmatter("---\nsource: \"import\"\ntitle_source: auto\ntitle_source: manual\n---\n\nB");
  EXPECT_EQ(fm.source, "import");
  EXPECT_EQ(fm.title_source, "manual");
  EXPECT_EQ(fm.body, "B");
}

TEST_F(SessionLibraryTest, PreviewsAndPremiumText) {
  const std::string piece(500, 'p');
  put("2026-01-01_10-00-00_Long.md", fmt::format("**[00:00]** {0}\n**[00:30]** {0}\n**[01:00]** {0}\n", piece));
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "é";
  put("2026-01-01_10-00-00_Long_upgrade.md", "---\nstatus: complete\n---\n" + accents);
  const auto list = scan_sessions(folder());
  ASSERT_EQ(list.size(), 1u);
  // The preview holds two pieces and the space between them, 500 + 1 + 500 = 1001 bytes; the third
  // piece is left out. The detail below keeps all three: 1500 + 2 spaces = 1502.
  EXPECT_EQ(list[0].text.size(), 1001u);
  // Each é takes two bytes, so 1200 bytes are 600 whole characters and the cut does not split one.
  // The detail returns the full 2000 bytes.
  EXPECT_EQ(list[0].premium_text, accents.substr(0, 1200));
  const auto detail = load_session_detail(folder(), "2026-01-01_10-00-00_Long");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->premium_text, accents);
  EXPECT_EQ(detail->text.size(), 1502u);
}

TEST_F(SessionLibraryTest, SortsNewestFirstAndDetailJson) {
  put("2025-03-07_14-05-09_Weekly sync.md",
      "---\nduration: 60\ntitle_source: manual\nchecklist_name: \"Intake\"\nchecklist_items:\n- [x] Budget\n---\n"
      "# Conversation 2025-03-07 14:05\n\n**[00:00]**  Hello  \n\n**[00:30]** World\n\n");
  // Two audio files for one session: the expectations below need .wav to win over .mpeg.
  put("2025-03-07_14-05-09_Weekly sync.wav", "");
  put("2025-03-07_14-05-09_Weekly sync.mpeg", "");
  put("2026-01-02_08-00-00_Gesprek.md", "**[00:00]** a\n");
  put("2024-12-31_23-59-59_Gesprek.md", "**[00:00]** b\n");
  put("README.md", "readme");
  const auto list = scan_sessions(folder());
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"README", "2026-01-02_08-00-00_Gesprek", "2025-03-07_14-05-09_Weekly sync",
                                           "2024-12-31_23-59-59_Gesprek"}));
  EXPECT_EQ(list[0].title, "README");
  // README has no date in its name, so its start time cannot be predicted here and only the shape
  // is checked.
  EXPECT_TRUE(std::regex_match(list[0].started_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));

  const auto detail = load_session_detail(folder(), "2025-03-07_14-05-09_Weekly sync");
  ASSERT_TRUE(detail);
  // Compares the dumped text, which fixes the order of the keys as well as their values. The
  // heading line is absent from the text, and the spaces around Hello are trimmed.
  EXPECT_EQ(
      json::dump(to_json(*detail)),
      R"({"id":"2025-03-07_14-05-09_Weekly sync","started_at":"2025-03-07T14:05:09","duration_seconds":60,)"
      R"("title":"Weekly sync","text":"Hello World","chunks":[{"relative_time":"00:00","offset_seconds":0,)"
      R"("text":"Hello"},{"relative_time":"00:30","offset_seconds":30,"text":"World"}],)"
      R"("audio_file":"2025-03-07_14-05-09_Weekly sync.wav","markdown_file":"2025-03-07_14-05-09_Weekly sync.md",)"
      R"("checklist":{"name":"Intake","items":[{"text":"Budget","checked":true}]},"premium_text":""})");
  const auto plain = load_session_detail(folder(), "2024-12-31_23-59-59_Gesprek");
  ASSERT_TRUE(plain);
  // Without a checklist the key is left out altogether, not written as null.
  EXPECT_FALSE(to_json(*plain).contains("checklist"));
  // The summary carries has_checklist in place of the checklist itself and has no chunks. Index 2
  // is the Weekly sync session in the order checked above.
  EXPECT_EQ(json::dump(to_json(list[2])),
            R"({"id":"2025-03-07_14-05-09_Weekly sync","started_at":"2025-03-07T14:05:09","duration_seconds":60,)"
            R"("title":"Weekly sync","audio_file":"2025-03-07_14-05-09_Weekly sync.wav",)"
            R"("markdown_file":"2025-03-07_14-05-09_Weekly sync.md","has_checklist":true,"text":"Hello World",)"
            R"("premium_text":"","source":""})");
  EXPECT_EQ(read_title_source(folder(), "2025-03-07_14-05-09_Weekly sync"), "manual");
  EXPECT_EQ(find_audio_file(folder(), "2025-03-07_14-05-09_Weekly sync"), "2025-03-07_14-05-09_Weekly sync.wav");
  EXPECT_EQ(find_audio_file(folder(), "2026-01-02_08-00-00_Gesprek"), "");
}

TEST_F(SessionLibraryTest, SearchesTitleTranscriptUpgradeAndSummary) {
  put("2025-03-07_14-05-09_Weekly sync.md", "**[00:00]** nothing\n");
  put("2025-03-08_10-00-00_Gesprek.md", "**[00:00]** De ÄRGER was groot\n");
  put("2025-03-09_10-00-00_Gesprek.md", "**[00:00]** x\n");
  put("2025-03-09_10-00-00_Gesprek_summary.md", "---\nid: sum-1\n---\n# Overview\n\nBudget ΟΔΟΣ\n");
  put("2025-03-10_10-00-00_Gesprek.md", "**[00:00]** y\n");
  put("2025-03-10_10-00-00_Gesprek_upgrade.md", "---\n---\nÉcole budget\n");
  put("2025-03-11_10-00-00_Gesprek.md", "budget \xff\n");  // not UTF-8: no hit
  put("orphan_summary.md", "budget");                      // no transcript: not a session
  // Returns ids in the order the search gives them, so the comparisons below also check that newer
  // sessions come first.
  const auto search = [&](std::string_view q) { return search_session_ids(folder(), q); };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(search("  WEEKLY "), Ids{"2025-03-07_14-05-09_Weekly sync"});
  // A query that is blank after trimming matches nothing; an empty needle would otherwise be found
  // in any text.
  EXPECT_TRUE(search(" \t ").empty());
  EXPECT_EQ(search("ärger"), Ids{"2025-03-08_10-00-00_Gesprek"});
  // The hits come from an upgrade file and a summary file, yet the ids returned are those of their
  // transcripts. The session of 11 March contains the word too but is skipped for its bad byte.
  EXPECT_EQ(search("BUDGET"), (Ids{"2025-03-10_10-00-00_Gesprek", "2025-03-09_10-00-00_Gesprek"}));
  EXPECT_EQ(search("école"), Ids{"2025-03-10_10-00-00_Gesprek"});
  // A capital sigma at the end of a word lowers to the final form, in the text and in the query.
  EXPECT_TRUE(search("\u03bf\u03b4\u03bf\u03c3").empty());
  EXPECT_EQ(search("\u03bf\u03b4\u03bf\u03c2"), Ids{"2025-03-09_10-00-00_Gesprek"});
  EXPECT_EQ(search("ΟΔΟΣ"), Ids{"2025-03-09_10-00-00_Gesprek"});
  EXPECT_TRUE(search_session_ids(folder() / "missing", "x").empty());
}

TEST_F(SessionLibraryTest, EverySessionOfAFullFolderGetsItsOwnCompanions) {
  // Enough sessions that the listing's table of companions grows several times.
  constexpr int kSessions = 300;
  // Spreads the index over minutes and seconds, so 125 gives 10-02-05. The ids are thus unique and
  // sort by time in the same order as i.
  const auto id = [](int i) { return fmt::format("2025-01-01_10-{:02}-{:02}_Gesprek {}", i / 60, i % 60, i); };
  for (int i = 0; i < kSessions; ++i) {
    put(id(i) + ".md", fmt::format("**[00:00]** stuk {}\n", i));
    // The divisors 4, 3 and 5 share no factor, so each mix of audio, upgrade and summary occurs
    // within 60 sessions. Session 30 has all three kinds; session 10 has audio and a summary but
    // no upgrade. A companion given to the wrong session therefore shows up below.
    if (i % 4 == 1) put(id(i) + ".mp3", "");
    if (i % 4 == 2) {
      put(id(i) + ".m4a", "");
      put(id(i) + ".wav", "");  // comes before m4a among the audio kinds
    }
    if (i % 3 == 0) put(id(i) + "_upgrade.md", fmt::format("---\n---\nbeter {}\n", i));
    if (i % 5 == 0) put(id(i) + "_summary.md", "samenvatting\n");
  }
  const auto list = scan_sessions(folder());
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kSessions));
  std::vector<std::string> summarised;
  // Counts down so that the summarised ids are collected newest first, the order the search must
  // return them in.
  for (int i = kSessions - 1; i >= 0; --i) {
    SCOPED_TRACE(i);
    const SessionSummary* s = listed(list, id(i));
    ASSERT_NE(s, nullptr);
    // Indexed by i % 4. Remainder 2 has both m4a and wav on disk and expects wav.
    const char* audio[] = {"", ".mp3", ".wav", ""};
    EXPECT_EQ(s->audio_file, i % 4 == 1 || i % 4 == 2 ? id(i) + audio[i % 4] : "");
    EXPECT_EQ(s->premium_text, i % 3 == 0 ? fmt::format("beter {}\n", i) : "");
    if (i % 5 == 0) summarised.push_back(id(i));
  }
  EXPECT_EQ(search_session_ids(folder(), "samenvatting"), summarised);
}

TEST_F(SessionLibraryTest, ReadersFollowNoLinkOutOfTheFolder) {
  // The outside text contains "budget" as well, so a reader that followed the link would add a
  // third hit to the search below.
  const fs::path secret = write_file("elsewhere/secret.md", "**[00:00]** secret budget\n");
  const fs::path secret_upgrade = write_file("elsewhere/up.md", "---\n---\nsecret upgrade\n");
  constexpr std::string_view kOut = "2025-03-07_14-05-09_Out";
  constexpr std::string_view kIn = "2025-03-08_14-05-09_In";
  fs::create_symlink(secret, folder() / fmt::format("{}.md", kOut));
  put("real.md", "**[00:00]** inside budget\n");
  fs::create_symlink(folder() / "real.md", folder() / fmt::format("{}.md", kIn));
  fs::create_symlink(secret_upgrade, folder() / fmt::format("{}_upgrade.md", kIn));

  const auto out = load_session_detail(folder(), kOut);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "outside the folder");
  const auto in = load_session_detail(folder(), kIn);  // a link that stays inside is fine
  // The streamed error() is evaluated only when the assertion fails, which is exactly when there
  // is an error to read.
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->text, "inside budget");
  // An upgrade that links outside is treated as absent; it does not make the whole session fail.
  EXPECT_EQ(in->premium_text, "");
  EXPECT_TRUE(search_session_ids(folder(), "secret").empty());
  EXPECT_EQ(search_session_ids(folder(), "budget").size(), 2u);  // the link inside and real.md
  for (const auto& s : scan_sessions(folder())) {
    EXPECT_EQ(s.text.find("secret"), std::string::npos) << s.id;
    EXPECT_EQ(s.premium_text.find("secret"), std::string::npos) << s.id;
  }
}

TEST(SearchLowering, MatchesFullUnicodeLowerCasing) {
  // Every character of the Basic Multilingual Plane and beyond, in runs, next to ASCII.
  std::string all;
  for (char32_t c = 1; c < 0x30000; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form, so including them would make the
    // whole string invalid.
    if (c >= 0xD800 && c < 0xE000) continue;
    text::append_utf8(all, c);
    if (c % 7 == 0) all += "AbC";
  }
  all += "ΣA AΣ Σ. ΣΣ İstanbul KELVIN";
  EXPECT_EQ(lower(all), text::to_lower(all));
  std::string out;
  EXPECT_FALSE(lower_into("ok \xc3\x28", out));
  // The replacement character is itself valid input and must not be mistaken for the sign of a
  // decoding error.
  EXPECT_TRUE(lower_into("\xEF\xBF\xBD", out));
}

TEST(SearchLowering, ContainsAnswersAsLoweringTheWholeText) {
  // Long texts cross the slices the search lowers one at a time: hits on and past a slice's
  // edge, a character cut by it, and bad bytes after a hit.
  const std::string filler(2046, 'x');
  // With 2046 filler bytes, BUDGET covers bytes 2046 to 2051, and one more x puts Ä on bytes 2047
  // and 2048, so a cut at 2048 splits it. The needles are already lower case. The literal with
  // \xc3 is broken in two because the b of budget would otherwise be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"Budget ÜBER größe", "über"},
      {filler + "BUDGET", "budget"},
      {filler + "xÄrger", "ärger"},
      {filler + "ÄÄÄ", "ää"},
      {"BUDGET " + filler + filler + "\xc3\x28", "budget"},
      {"BUDGET " + filler + "\xc0\x80", "budget"},
      {"BUDGET \xc1\xbf", "budget"},
      {"budget \xc3", "budget"},
      {"\xc3"
       "budget",
       "budget"},
      {filler + "ΣA AΣ. İ", "i\xcc\x87"},
      {filler + "AΣ.", "aς"},
      {filler + filler + filler + "planning", "planning"},
      {filler + filler + filler + "planning", "agenda"},
  };
  // Shared by all cases on purpose: what an earlier text leaves in the buffer must not affect the
  // next answer.
  std::string scratch;
  for (const auto& [text, needle] : cases) {
    // The long cases begin with the same filler, so the last 40 bytes tell them apart.
    SCOPED_TRACE(text.substr(text.size() > 40 ? text.size() - 40 : 0));
    std::string lowered;
    const bool valid = lower_into(text, lowered);
    // The local variable text does not hide the namespace, since a name before :: is looked up
    // only among namespaces, types and templates.
    EXPECT_EQ(valid, text::is_valid_utf8(text));
    EXPECT_EQ(is_utf8(text), text::is_valid_utf8(text));
    // A bad byte anywhere makes the answer false, even after a hit, so the search may not stop at
    // the first match without checking the rest.
    EXPECT_EQ(lowered_contains(text, needle, scratch), valid && lowered.find(needle) != std::string::npos);
  }
}

TEST(SessionNames, ParsingTables) {
  EXPECT_EQ(parse_title_from_stem("2025-03-07_14-05-09_Weekly_sync"), "Weekly_sync");
  EXPECT_EQ(parse_title_from_stem("notes_2025"), "notes_2025");
  // The first underscore becomes T and the dashes in the time become colons; missing seconds are
  // filled with 00. Nothing checks that the parts are numbers, as "meetingTnotes" shows, so a
  // caller cannot take the result for a real date.
  const std::pair<std::string_view, std::string_view> dates[] = {{"2025-03-07_14-05-09_Gesprek", "2025-03-07T14:05:09"},
                                                                 {"2025-03-07_14-05_x", "2025-03-07T14:05:00"},
                                                                 {"meeting_notes", "meetingTnotes"},
                                                                 {"a_1-2-3-4_t", "aT1:2:3:4"}};
  for (const auto& [stem, started] : dates) {
    SCOPED_TRACE(std::string(stem));
    EXPECT_EQ(parse_filename_datetime(stem), started);
  }
}

TEST(SessionIdGuard, RefusesPathsAndControlCharacters) {
  // Besides separators and dots, this covers control characters, including U+0085 in its two-byte
  // form, and the marks that change text direction. Percent escapes are refused when they stand
  // for a dot, a slash, a backslash or NUL. The id with a NUL inside needs its length given, or
  // the view would end at the NUL.
  for (const std::string_view bad :
       {std::string_view(""),        std::string_view("a/b"),      std::string_view("a\\b"),
        std::string_view(".."),      std::string_view("x..y"),     std::string_view("a\0b", 3),
        std::string_view("a\nb"),    std::string_view("a\x7f"),    std::string_view("a\xc2\x85"),
        std::string_view("a\tb"),    std::string_view("a\u202Eb"), std::string_view("\u202Ax"),
        std::string_view("x\u2066"), std::string_view("x\u2069y"), std::string_view("."),
        std::string_view("%2e%2e"),  std::string_view("%2E."),     std::string_view("%2e"),
        std::string_view("a%2fb"),   std::string_view("a%5Cb"),    std::string_view("a%00b"),
        std::string_view("x%2e%2ey")}) {
    SCOPED_TRACE(text::debug_quoted(bad));
    EXPECT_FALSE(is_valid_session_id(bad));
  }
  // A percent sign alone is no reason to refuse: %zz is not an escape and %41 stands for a plain
  // letter. A leading dot is accepted here although the listing skips such files.
  for (const std::string_view good :
       {"2025-03-07_14-05-09_Weekly sync", "a.b", "Ärger_é", ".hidden", "Budget 50%", "100%_done", "a%zz", "%41b"})
    EXPECT_TRUE(is_valid_session_id(good)) << good;
}

// Every file of a session ("<id>_summary.md.tmp" the longest) must fit in a file name; a file
// name longer than the system's limit names no file at all.
TEST(SessionIdGuard, BoundsTheLength) {
  const std::string longest_id(kMaxSessionIdBytes, 'a');
  EXPECT_TRUE(is_valid_session_id(longest_id));
  EXPECT_FALSE(is_valid_session_id(longest_id + "a"));
  EXPECT_FALSE(is_valid_session_id(std::string(1 << 20, 'a')));
  // Ties the two limits together: the suffix takes 15 bytes, so the id limit must stay at least
  // that far below the file name limit. Raising it alone, or adding a longer suffix, can break
  // this.
  EXPECT_LE((longest_id + "_summary.md.tmp").size(), kMaxFileNameBytes);
  EXPECT_TRUE(is_valid_file_name(longest_id + ".webm"));
  EXPECT_TRUE(is_valid_file_name(std::string(kMaxFileNameBytes, 'a')));
  EXPECT_FALSE(is_valid_file_name(std::string(kMaxFileNameBytes + 1, 'a')));
  EXPECT_FALSE(is_valid_file_name("a/b"));
}

}  // namespace
}  // namespace parlix::sessions

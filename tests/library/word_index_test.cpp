#include "library/word_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "library/list_window.h"
#include "library/sessions.h"
#include "session_folder.h"

namespace parlix::sessions {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Needles of every shape the index cuts a text by: fragments inside a word, whole words between
// separators, several words, punctuation alone, letters beyond ASCII that lower-case to longer
// or context-dependent forms, front matter, words only in an upgrade or a summary or a title.
const char* const kNeedles[] = {
    "budget",      "UDGE",     "het budget",  "t budg",    "budget voor q3",
    "  Budget  ",  "q",        "e-mail",      "mail naar", "@example.com",
    "klant@ex",    "12:30",    "2:3",         ":",         ".",
    "-",           "ärger",    "Ärger über",  "größe;",    "ΟΔΟΣ",
    "οδοσ",        "ος καί",   "İstanbul",    "istanbul",  "zeldzaam",
    "verbeterde",  "tekst",    "café",        "caf",       "aaaaaaaaaa",
    "aaaa budget", "weekly s", "sync",        "zeldzame",  "duration: 120",
    "source: i",   "complete", "nieuw woord", "nergens",   "e m",
    "n k",         "ab ",
};

class WordIndexTest : public testing::SessionFolder {
 protected:
  void SetUp() override {
    SessionFolder::SetUp();
    clock.set_wall(std::chrono::system_clock::now() + 1h);  // every file settled
    fill();
  }

  void fill() {
    fs::remove_all(folder());
    fs::remove_all(cache());
    fs::create_directories(folder());
    put("2025-01-01_10-00-00_Weekly sync.md", "**[00:00]** Het budget voor Q3 is rond.\n");
    put("2025-01-02_10-00-00_Overleg 51.md", "**[00:00]** E-mail naar klant@example.com, 12:30 afspraak.\n");
    put("2025-01-02_10-00-00_Overleg 51.mp3", "");
    put("2025-01-03_10-00-00_Gesprek.md", "**[00:00]** ÄRGER über die Größe; ΟΔΟΣ καί İstanbul\n");
    put("2025-01-04_10-00-00_Gesprek.md", "**[00:00]** niets\n");
    put("2025-01-04_10-00-00_Gesprek_summary.md", "# Overzicht\n\nSamenvatting zeldzaam.\n");
    put("2025-01-05_10-00-00_Gesprek.md", "**[00:00]** ook niets\n");
    put("2025-01-05_10-00-00_Gesprek_upgrade.md", "---\nstatus: complete\n---\nVerbeterde tekst\n");
    put("2025-01-06_10-00-00_Latin1.md", "**[00:00]** caf\xe9 budget\n");
    put("2025-01-07_10-00-00_Lang.md", "**[00:00]** " + std::string(100, 'a') + " budget\n");
    put("2025-01-08_10-00-00_Zeldzame titel.md", "**[00:00]** stil\n");
    put("2025-01-09_10-00-00_Bron.md", "---\nduration: 120\nsource: import\n---\n\n**[00:00]** Budget\n");
    put("Notities.md", "e mail, n k, ab\n");
  }

  fs::path cache() const { return root() / "cache"; }

  std::vector<std::string> window_search(ListWindow& window, const std::string& needle) {
    ListFilter filter;
    filter.query = needle;
    std::vector<std::string> ids;
    for (std::size_t offset = 0;; offset += 2) {
      const auto part = window.rows(folder(), filter, offset, 2);
      for (const auto& row : part.rows) ids.push_back(row.id);
      if (!part.more) break;
    }
    EXPECT_EQ(window.shape(folder(), filter).total, ids.size());
    return ids;
  }

  // Every needle's answer through the window is the plain search's over the folder as it is.
  void expect_plain_answers(ListWindow& window) {
    for (const char* needle : kNeedles) {
      SCOPED_TRACE(needle);
      EXPECT_EQ(window_search(window, needle), search_session_ids(folder(), needle));
    }
  }

  TaskPool pool;
};

// The index passes over the sessions that cannot hold a needle, and only those.
TEST_F(WordIndexTest, ItsCandidatesAreTheSessionsThatMayHoldTheNeedle) {
  {
    ListWindow window(clock, pool, 2, cache());
    window.wait_for_index(folder());
  }
  const auto index = WordIndex::open(cache(), folder());
  ASSERT_TRUE(index);
  // The long word's session is left out and read by every search; the others are indexed.
  EXPECT_EQ(index->sessions(), 9U);
  const auto count = [&](std::string_view needle) {
    const Candidates c = index->candidates(needle);
    if (c.all) return std::size_t{999};
    std::size_t n = 0;
    for (std::uint32_t e = 0; e < index->sessions(); ++e) n += c.has(e) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count("nergens"), 0U);
  EXPECT_EQ(count("zeldzaam"), 1U);
  EXPECT_EQ(count("verbeterde tekst"), 1U);
  EXPECT_EQ(count("udg"), 2U) << "the latin-1 file holds nothing for the search";
  EXPECT_EQ(count("ος καί"), 1U);
  EXPECT_EQ(count("-"), 999U) << "separators alone say nothing";
}

TEST_F(WordIndexTest, AnswersAsThePlainSearchAfterEveryChange) {
  const std::string first = "2025-01-01_10-00-00_Weekly sync";
  const auto append = [&](const fs::path& path, const std::string& more) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  };
  const fs::path outside = root() / "outside.md";
  const struct {
    const char* what;
    std::function<void()> change;
    std::function<void()> before = [] {};
  } cases[] = {
      {"nothing changed", [] {}},
      // Files whose changes a watch of the folder is not told of: checked by their stamps.
      {"a transcript with a second name outside the folder, changed through it",
       [&] { append(outside, "**[00:30]** nieuw woord\n"); },
       [&] {
         fs::remove(outside);
         fs::create_hard_link(folder() / (first + ".md"), outside);
       }},
      {"a transcript that is a link within the folder, its file changed",
       [&] { append(folder() / "aside.txt", "**[00:30]** nieuw woord\n"); },
       [&] {
         fs::rename(folder() / (first + ".md"), folder() / "aside.txt");
         fs::create_symlink("aside.txt", folder() / (first + ".md"));
       }},
      {"a transcript rewritten in place",
       [&] { append(folder() / (first + ".md"), "**[00:30]** Nieuw woord: ærger\n"); }},
      {"a transcript replaced", [&] { put(first + ".md", "**[00:00]** Nieuw woord\n"); }},
      {"a transcript no longer UTF-8", [&] { put("2025-01-03_10-00-00_Gesprek.md", "ärger \xff\n"); }},
      {"a summary added", [&] { put(first + "_summary.md", "nieuw woord\n"); }},
      {"a summary removed", [&] { fs::remove(folder() / "2025-01-04_10-00-00_Gesprek_summary.md"); }},
      {"an upgrade changed", [&] { put("2025-01-05_10-00-00_Gesprek_upgrade.md", "---\n---\nnieuw woord\n"); }},
      {"a session added", [&] { put("2025-02-01_10-00-00_Later.md", "**[00:00]** nieuw woord budget\n"); }},
      {"a session removed", [&] { fs::remove(folder() / (first + ".md")); }},
      {"a session renamed",
       [&] { fs::rename(folder() / (first + ".md"), folder() / "2025-01-01_10-00-00_Nieuw woord.md"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fill();
    c.before();
    ListWindow window(clock, pool, 2, cache());
    window.wait_for_index(folder());
    ASSERT_TRUE(WordIndex::open(cache(), folder()));
    // Searches kept from before the change (a window keeps the last few).
    ListWindow asked_before(clock, pool, 2, cache());
    for (const char* needle : {"ärger", "zeldzaam", "budget", "nieuw woord"}) window_search(asked_before, needle);
    c.change();
    // Asked again after the change: a search kept from before answers only if nothing changed.
    expect_plain_answers(asked_before);
    // Asked after the change, each needle for the first time: with the index made before it, or
    // with the one the change has the indexer make meanwhile.
    expect_plain_answers(window);
    window.wait_for_index(folder());
    ListWindow later(clock, pool, 2, cache());
    later.wait_for_index(folder());
    expect_plain_answers(later);
  }
}

// An index file that is damaged, of another version or of another folder is never trusted: the
// search answers as without it, and the index is made again.
TEST_F(WordIndexTest, AnIndexFileThatCannotBeTrustedIsMadeAgain) {
  const auto path = word_index_path(cache(), folder());
  const struct {
    const char* what;
    std::function<void(std::string&)> spoil;
  } cases[] = {
      {"a byte changed", [](std::string& b) { b[b.size() / 2] ^= 0x20; }},
      {"a byte of the lists changed", [](std::string& b) { b[b.size() - 2] ^= 0x01; }},
      {"cut short", [](std::string& b) { b.resize(b.size() - 3); }},
      {"an older version", [](std::string& b) { b[7] = 0; }},
      {"empty", [](std::string& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fill();
    {
      ListWindow window(clock, pool, 2, cache());
      window.wait_for_index(folder());
    }
    std::string bytes = read_file(path);
    c.spoil(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_FALSE(WordIndex::open(cache(), folder()));
    put("2025-03-01_10-00-00_Nieuw.md", "**[00:00]** nieuw woord\n");
    ListWindow window(clock, pool, 2, cache());
    expect_plain_answers(window);
    window.wait_for_index(folder());
    EXPECT_TRUE(WordIndex::open(cache(), folder()));
    expect_plain_answers(window);
  }
  // Another folder's index, under this folder's name.
  const fs::path other = root() / "other";
  fs::create_directories(other);
  fs::copy_file(path, word_index_path(cache(), other));
  EXPECT_FALSE(WordIndex::open(cache(), other));
}

// A file written within the settle time is not indexed: a rewrite within one tick of the file
// system's clock could keep its stamp.
TEST_F(WordIndexTest, AFileJustWrittenIsLeftToTheSearch) {
  testing::FakeClock now;
  now.set_wall(std::chrono::system_clock::now());
  ListWindow window(now, pool, 2, cache());
  window.wait_for_index(folder());
  const auto index = WordIndex::open(cache(), folder());
  EXPECT_TRUE(!index || index->sessions() == 0);
  expect_plain_answers(window);
}

// A folder changed just now is listed again at each call unless the watch of the folder tells
// that nothing was added, removed or renamed in it since its last listing.
TEST_F(WordIndexTest, AFolderChangedJustNowShowsEachChangeAtTheNextCall) {
  testing::FakeClock now;
  now.set_wall(std::chrono::system_clock::now());
  ListWindow window(now, pool, 2, cache());
  const auto ids = [&] {
    std::vector<std::string> got;
    for (const auto& row : window.rows(folder(), {}, 0, 1000).rows) got.push_back(row.id);
    return got;
  };
  const auto fresh_ids = [&] {
    std::vector<std::string> got;
    for (const auto& s : scan_sessions(folder())) got.push_back(s.id);
    return got;
  };
  EXPECT_EQ(ids(), fresh_ids());
  const std::function<void()> changes[] = {
      [&] { put("2025-05-01_10-00-00_Nieuw.md", "**[00:00]** nieuw woord\n"); },
      [&] { fs::rename(folder() / "2025-05-01_10-00-00_Nieuw.md", folder() / "2025-05-01_10-00-00_Ander.md"); },
      [&] { put("2025-05-01_10-00-00_Ander_upgrade.md", "---\n---\nnieuw woord\n"); },
      [&] { fs::remove(folder() / "2025-01-01_10-00-00_Weekly sync.md"); },
      [&] { put("aside.tmp", "x"); },
      [&] { fs::remove(folder() / "2025-05-01_10-00-00_Ander.md"); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    // Listed just before the change, most often within the same tick of the file system's clock,
    // so the folder's stamp may not tell the change.
    ids();
    changes[i]();
    EXPECT_EQ(ids(), fresh_ids());
    EXPECT_EQ(window.shape(folder(), {}).total, fresh_ids().size());
    expect_plain_answers(window);
  }
}

// Searches while the index is made and sessions are saved beside it: each answer is the plain
// search's before or after the save.
TEST_F(WordIndexTest, SearchesWhileTheIndexIsMadeAndSessionsAreSaved) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fill();
    ListWindow window(clock, pool, 2, cache());
    window.rows(folder(), {}, 0, 100);  // the indexer starts after a screen
    std::jthread saver([&] {
      if (round == 1) window.wait_for_index(folder());
      put("2025-04-01_10-00-00_Budget.md", "**[00:00]** budget\n");
    });
    for (const char* needle : {"budget", "udg", "t budg"}) {
      const auto before = search_session_ids(folder(), needle);
      ListFilter filter;
      filter.query = needle;
      std::vector<std::string> got;
      for (const auto& row : window.rows(folder(), filter, 0, 100).rows) got.push_back(row.id);
      const auto after = search_session_ids(folder(), needle);
      EXPECT_TRUE(got == before || got == after) << needle;
    }
    saver.join();
    window.wait_for_index(folder());
    expect_plain_answers(window);
  }
}

// The watch tells of each session whose file changed since a mark, whatever the change, and
// once it may have missed one it tells of every session.
TEST_F(WordIndexTest, TheWatchTellsOfEverySessionChangedSinceAMark) {
  const std::string a = "2025-01-04_10-00-00_Gesprek", b = "2025-01-05_10-00-00_Gesprek";
  const auto watch = FolderWatch::create(folder());
  if (!watch) GTEST_SKIP() << "the test's folder is not on a local file system";
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"written", [&] { put(a + ".md", "x"); }},
      {"summary removed", [&] { fs::remove(folder() / (a + "_summary.md")); }},
      {"renamed away", [&] { fs::rename(folder() / (a + ".md"), folder() / "x.txt"); }},
      {"renamed to it", [&] { fs::rename(folder() / "x.txt", folder() / (a + ".md")); }},
      {"its mode changed", [&] { fs::permissions(folder() / (a + ".md"), fs::perms::owner_all); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto mark = watch->mark();
    ASSERT_TRUE(mark);
    EXPECT_FALSE(watch->any_reported_since(*mark));
    c.change();
    EXPECT_TRUE(watch->any_reported_since(*mark));
    const auto reported = watch->reported_since(*mark);
    ASSERT_TRUE(reported);
    EXPECT_EQ(*reported, FolderWatch::Stems{a});
  }
  const auto mark = watch->mark();
  put("other.tmp", "x");
  EXPECT_FALSE(watch->any_reported_since(*mark)) << "no session's file";
  // More changes than the kernel keeps for a reader that does not read: reports are lost.
  const int fa = ::open((folder() / (a + ".md")).c_str(), O_WRONLY),
            fb = ::open((folder() / (b + ".md")).c_str(), O_WRONLY);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  for (int i = 0; i < 40000; ++i) ASSERT_EQ(::write(i % 2 ? fa : fb, "x", 1), 1);
  ::close(fa);
  ::close(fb);
  EXPECT_FALSE(watch->mark());
  EXPECT_FALSE(watch->reported_since(0)) << "a watch that lost reports tells of every session";
}

}  // namespace
}  // namespace parlix::sessions

#include "library/session_library.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_text.h"
#include "library/session_index.h"
#include "library/sessions.h"
#include "session_folder.h"
#include "support/eventually.h"

namespace parlix::sessions {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SessionFolder;

ListFilter searching(std::string query) {
  ListFilter filter;
  filter.query = std::move(query);
  return filter;
}

std::string dump(const std::vector<SessionSummary>& list) {
  json::Json j = json::Json::array();
  for (const auto& s : list) j.push_back(to_json(s));
  return j.dump(2);
}

class KeptListingTest : public SessionFolder {
 protected:
  void SetUp() override {
    SessionFolder::SetUp();
    fill();
    // A clock well ahead makes every file look settled, so each one is kept from the first call.
    clock.set_wall(std::chrono::system_clock::now() + 1h);
  }

  void fill() {
    fs::remove_all(folder());
    fs::create_directories(folder());
    for (int i = 0; i < 40; ++i) {
      const std::string id = fmt::format("2025-01-{:02}_10-00-00_Gesprek {}", i % 28 + 1, i);
      put(id + ".md",
          fmt::format("---\nduration: {}\n---\n\n**[00:00]** Eerste stuk {}\n\n**[00:30]** Tweede\n", 100 + i, i));
      if (i % 3 == 0) put(id + ".mp3", "");
      if (i % 4 == 0) put(id + "_upgrade.md", fmt::format("---\nstatus: complete\n---\nBeter stuk {}\n", i));
      if (i % 5 == 0) put(id + "_summary.md", fmt::format("# Samenvatting {}\n", i));
    }
    put("2025-02-02_08-00-00.md", "**[01:00]** zonder titel\n");
    put("2025-02-01_09-00-00_Latin1.md", "**[00:00]** caf\xe9\n");
  }

  // The listing as the one-thread reader, which keeps nothing, sees the folder now.
  void expect_same_as_fresh_read(SessionLibrary& library) {
    EXPECT_EQ(dump(*library.scan(folder())), dump(scan_sessions(folder())));
    // The records' texts, kept across calls, as the fresh read writes them.
    std::vector<std::string> texts, fresh;
    const auto written = library.scan_texts(folder());
    for (std::size_t i = 0; i < written->records->size(); ++i) texts.push_back(std::string(written->json(i)));
    EXPECT_TRUE(json::parse_strict(written->joined)) << "the joined list is one JSON text";
    for (const auto& s : scan_sessions(folder())) fresh.push_back(json::dump(to_json(s)));
    EXPECT_EQ(texts, fresh);
    for (const char* query : {"stuk", "TWEEDE", "samenvatting 10", "gesprek 3", "café", "nergens"}) {
      SCOPED_TRACE(query);
      EXPECT_EQ(library.search(folder(), query), search_session_ids(folder(), query));
    }
    expect_window_as_fresh_read(library);
  }

  // The window's answers, which keep no whole list: the rows read in parts of any size are the
  // fresh list, and a search's rows are the fresh search's hits, counted alike.
  void expect_window_as_fresh_read(SessionLibrary& library) {
    const auto read_all = [&](const ListFilter& filter, std::size_t limit) {
      std::vector<SessionSummary> got;
      for (std::size_t offset = 0;; offset += limit) {
        auto part = library.rows(folder(), filter, offset, limit);
        EXPECT_LE(part.rows.size(), limit);
        got.insert(got.end(), part.rows.begin(), part.rows.end());
        if (!part.more) break;
      }
      return got;
    };
    const auto whole = scan_sessions(folder());
    for (const std::size_t limit : {1, 7, 1000}) {
      SCOPED_TRACE(limit);
      EXPECT_EQ(dump(read_all({}, limit)), dump(whole));
    }
    EXPECT_EQ(library.shape(folder(), {}).total, whole.size());
    for (const char* query : {"stuk", "TWEEDE", "gesprek 3", "café", "nergens"}) {
      SCOPED_TRACE(query);
      std::vector<std::string> ids;
      for (const auto& s : read_all(searching(query), 3)) ids.push_back(s.id);
      EXPECT_EQ(ids, search_session_ids(folder(), query));
      EXPECT_EQ(library.shape(folder(), searching(query)).total, ids.size());
    }
    for (const auto& s : whole) {
      SCOPED_TRACE(s.id);
      const auto row = library.row(folder(), s.id);
      ASSERT_TRUE(row);
      EXPECT_EQ(dump({*row}), dump({s}));
    }
  }

  fs::path at(const std::string& name) const { return folder() / name; }

  // The file's bytes with some letters changed, so its size stays.
  std::string same_size_variant(const std::string& name) const {
    std::string bytes = get(name);
    for (auto& c : bytes)
      if (c >= 'a' && c <= 'y') ++c;
    return bytes;
  }

  SessionLibrary* library_ = nullptr;

  // Gives the file a modification time in the past, as a file written earlier has.
  void age(const std::string& name) const {
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, 0), 0);
  }

  // Rewrites the file's bytes where they are, without truncating it.
  void overwrite_in_place(const std::string& name, std::string_view bytes) const {
    const int fd = ::open(at(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
};

const std::string kFirst = "2025-01-01_10-00-00_Gesprek 0";

TEST_F(KeptListingTest, AnswersAsTheOneThreadReadersDoCallAfterCall) {
  SessionLibrary library(clock, 3);
  expect_same_as_fresh_read(library);
  expect_same_as_fresh_read(library);
  SessionLibrary alone(clock, 0);
  expect_same_as_fresh_read(alone);
  EXPECT_TRUE(library.scan(folder() / "missing")->empty());
  EXPECT_TRUE(library.search(folder(), "  ").empty());
}

// A search answers its first rows before it has looked at every session and counts the rest
// meanwhile. A session saved before or after the count is in the next answers, and a search
// for another text typed in between leaves the first one's count whole.
TEST_F(KeptListingTest, ASearchAnswersItsFirstRowsAndCountsOnWhileASessionIsSaved) {
  // Enough sessions that a search looks at them in several stretches.
  for (int i = 0; i < 300; ++i)
    put(fmt::format("2024-06-{:02}_10-{:02}-{:02}_Extra {}.md", i % 28 + 1, i / 60, i % 60, i), "**[00:00]** stuk\n");
  const std::string saved = "2025-06-01_10-00-00_Nieuw";
  for (const bool saved_after_the_count : {false, true}) {
    SCOPED_TRACE(saved_after_the_count ? "saved after the count" : "saved before the count");
    fs::remove(at(saved + ".md"));
    // The real clock: every file here was just written, so none is trusted by its stamp alone.
    SessionLibrary library(real_clock(), 2);
    const auto first = library.rows(folder(), searching("stuk"), 0, 2);
    ASSERT_EQ(first.rows.size(), 2U);
    EXPECT_TRUE(first.more);
    const std::size_t before = search_session_ids(folder(), "stuk").size();
    if (saved_after_the_count) {
      EXPECT_EQ(library.shape(folder(), searching("stuk")).total, before);
    }
    put(saved + ".md", "**[00:00]** nieuw stuk\n");
    EXPECT_EQ(library.rows(folder(), searching("tweede"), 0, 2).rows.size(), 2U);
    const auto shape = library.shape(folder(), searching("stuk"));
    EXPECT_EQ(shape.total, before + 1);
    EXPECT_GT(shape.generation, first.generation);
    const auto now = library.rows(folder(), searching("stuk"), 0, 1);
    ASSERT_EQ(now.rows.size(), 1U);
    EXPECT_EQ(now.rows[0].id, saved);
    EXPECT_EQ(now.generation, shape.generation);
  }
}

// A search for another text while a count runs cuts the count short: it answers superseded
// (never the other text's count, never part of its own), and asked again it goes on from where it
// was, to the whole count and the same rows as a search from scratch. And the other way round: a
// count asked after the other text's search is whole.
TEST_F(KeptListingTest, ACountTypedOverAnswersNoneAndGoesOnWhenAskedAgain) {
  // Enough sessions that a count on one thread lasts while the other text is asked for.
  for (int i = 0; i < 3000; ++i)
    put(fmt::format("2024-{:02}-{:02}_10-{:02}-{:02}_Extra {}.md", i % 12 + 1, i % 28 + 1, i / 60 % 60, i % 60, i),
        i % 3 == 0 ? "**[00:00]** stuk\n" : "**[00:00]** ander\n");
  const auto ids_of = [](const std::vector<SessionSummary>& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& s : rows) ids.push_back(s.id);
    return ids;
  };
  const auto days_of = [](const ListShape& shape) {
    std::vector<std::pair<std::string, std::size_t>> days;
    days.reserve(shape.days.size());
    for (const auto& d : shape.days) days.emplace_back(d.day, d.count);
    return days;
  };
  const auto stuk = search_session_ids(folder(), "stuk");
  const auto ander = search_session_ids(folder(), "ander");
  SessionLibrary fresh(clock, 0);
  const auto whole = fresh.shape(folder(), searching("stuk"));
  ASSERT_EQ(whole.total, stuk.size());
  const auto expect_whole = [&](SessionLibrary& library) {
    const auto shape = library.shape(folder(), searching("stuk"));
    EXPECT_FALSE(shape.superseded);
    EXPECT_EQ(days_of(shape), days_of(whole));
    EXPECT_EQ(ids_of(library.rows(folder(), searching("stuk"), 0, stuk.size() + 1).rows), stuk);
    EXPECT_EQ(library.shape(folder(), searching("ander")).total, ander.size());
  };

  {
    SCOPED_TRACE("the other text first");
    SessionLibrary library(clock, 0);
    EXPECT_EQ(library.rows(folder(), searching("ander"), 0, 2).rows.size(), 2U);
    expect_whole(library);
  }

  // The count has begun once it opens a session's file.
  const int opened = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(opened, 0);
  ASSERT_GE(::inotify_add_watch(opened, folder().c_str(), IN_OPEN), 0);
  const auto a_transcript_opened = [&] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd p{opened, POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return false;
      const ssize_t n = ::read(opened, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && std::string_view(e->name).ends_with(".md")) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  };
  // The count is cut short only when the other search comes before it ends: tried until it was.
  bool cut = false;
  for (int round = 0; round < 50 && !cut; ++round) {
    SCOPED_TRACE("the other text while the count runs");
    SessionLibrary library(clock, 0);
    library.rows(folder(), {}, 0, 1);  // listed before the count
    for (pollfd p{opened, POLLIN, 0}; ::poll(&p, 1, 0) == 1;) {
      alignas(inotify_event) char drained[4096];
      if (::read(opened, drained, sizeof drained) <= 0) break;
    }
    auto counted = std::async(std::launch::async, [&] { return library.shape(folder(), searching("stuk")); });
    ASSERT_TRUE(a_transcript_opened());
    EXPECT_EQ(library.rows(folder(), searching("ander"), 0, 2).rows.size(), 2U);
    const auto first = counted.get();
    cut = first.superseded;
    if (cut) {
      EXPECT_EQ(first.total, 0U);
      EXPECT_TRUE(first.days.empty());
    } else {
      EXPECT_EQ(days_of(first), days_of(whole));
    }
    expect_whole(library);
  }
  EXPECT_TRUE(cut) << "no count was cut short by the other search";
  ::close(opened);
}

// The start's first screen, the page's asks and a search come at once, while sessions are saved
// and deleted; each answer is whole (its rows as many as asked or the list's end, its counts
// adding up), and once the folder is quiet the answers are the fresh list's.
TEST_F(KeptListingTest, AsksAtOnceWhileTheFolderChanges) {
  SessionLibrary library(real_clock(), 2);
  std::atomic<bool> done{false};
  std::atomic<int> asked{0};
  std::vector<std::thread> askers;
  askers.reserve(3);
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&, t] {
      while (!done) {
        const auto shape = t == 2 ? library.shape(folder(), searching("stuk")) : library.shape(folder(), {});
        std::size_t counted = 0;
        for (const auto& d : shape.days) counted += d.count;
        EXPECT_EQ(counted, shape.total);
        const auto rows = library.rows(folder(), t == 2 ? searching("stuk") : ListFilter{}, 5, 10);
        EXPECT_TRUE(rows.rows.size() == 10 || !rows.more);
        library.row(folder(), kFirst);
        ++asked;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("2025-05-{:02}_10-00-00_Nieuw stuk", i + 1);
    put(id + ".md", "**[00:00]** nieuw\n");
    if (i % 2 == 0) fs::remove(at(id + ".md"));
    // Each change meets asks on every side of it.
    for (const int seen = asked; asked < seen + 3;) std::this_thread::yield();
  }
  done = true;
  for (auto& t : askers) t.join();
  expect_window_as_fresh_read(library);
}

// A start takes the saved names while the folder keeps the stamp they were saved with, and
// lists the folder as soon as its stamp differs.
TEST_F(KeptListingTest, AStartTakesTheSavedNamesOnlyWhileTheFolderIsUnchanged) {
  const fs::path cache = root() / "cache";
  const std::size_t all = scan_sessions(folder()).size();
  {
    SessionLibrary first(clock, 2, cache);
    EXPECT_EQ(first.shape(folder(), {}).total, all);
  }
  ASSERT_TRUE(load_catalogue(cache, folder())) << "a settled folder's names are saved";
  // Saved names that differ from the folder's, under the folder's own stamp, are what a start
  // answers from: it does not list the folder.
  const std::string kept = "2025-07-01_10-00-00_Alleen bewaard";
  put(kept + ".md", "**[00:00]** x\n");
  auto fewer = catalogue_of(folder());
  ASSERT_TRUE(fewer);
  fs::remove(at(kept + ".md"));
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  ASSERT_TRUE(save_catalogue(cache, folder(), FileStamp::of(st), *fewer));
  {
    SessionLibrary again(clock, 2, cache);
    EXPECT_EQ(again.shape(folder(), {}).total, all + 1) << "the saved names were not used";
  }
  // A folder changed since (its stamp differs) is listed.
  put("2025-07-02_10-00-00_Nieuw.md", "**[00:00]** x\n");
  SessionLibrary later(clock, 2, cache);
  EXPECT_EQ(later.shape(folder(), {}).total, all + 1);
  expect_window_as_fresh_read(later);
}

// The window orders and dates every name as the whole list does, the app's own names and odd
// ones alike, ties in the folder's order.
TEST_F(KeptListingTest, TheWindowDatesEveryNameAsTheWholeListDoes) {
  for (const std::string stem :
       {"2025-03-14_9-30-00_Kort", "2025-03-14_09-30_Twee stukken", "2025-03-14_09-30-00", "2025-03-14_09-30-00_",
        "2025-03-14_09-30-00x_Y", "2025-03-14_09-30-00_a_b", "2025-03-14_09:30:00_Dubbel", "2025-3-14_09-30-00_Datum",
        "a_b_c", "2025-03-14_09-30-00-15_Vier", "2025-03-14_09-30-00_Gelijk", "2025-03-14_09-30-00_Ook gelijk"})
    put(stem + ".md", "**[00:00]** x\n");
  SessionLibrary library(clock, 2);
  expect_window_as_fresh_read(library);
}

TEST_F(KeptListingTest, KeptEntriesFollowEveryChangeToTheFolder) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"transcript rewritten in place, same size",
       [&] {
         age(kFirst + ".md");
         library_->scan(folder());
         overwrite_in_place(kFirst + ".md", same_size_variant(kFirst + ".md"));
       }},
      {"transcript replaced by another file of the same size",
       [&] {
         put("incoming.tmp", same_size_variant(kFirst + ".md"));
         fs::rename(at("incoming.tmp"), at(kFirst + ".md"));
       }},
      {"transcript replaced after deletion, same size",
       [&] {
         const std::string bytes = same_size_variant(kFirst + ".md");
         fs::remove(at(kFirst + ".md"));
         put(kFirst + ".md", bytes);
       }},
      {"session renamed", [&] { fs::rename(at(kFirst + ".md"), at("2025-01-01_10-00-00_Nieuw.md")); }},
      {"transcript deleted", [&] { fs::remove(at(kFirst + ".md")); }},
      {"upgrade changed",
       [&] {
         age(kFirst + "_upgrade.md");
         library_->scan(folder());
         overwrite_in_place(kFirst + "_upgrade.md", same_size_variant(kFirst + "_upgrade.md"));
       }},
      {"upgrade deleted", [&] { fs::remove(at(kFirst + "_upgrade.md")); }},
      {"upgrade added", [&] { put("2025-01-02_10-00-00_Gesprek 1_upgrade.md", "---\n---\nNieuw\n"); }},
      {"audio deleted", [&] { fs::remove(at(kFirst + ".mp3")); }},
      {"transcript no longer UTF-8", [&] { put(kFirst + ".md", "**[00:00]** \xff\n"); }},
      // A link is read only where it stays inside the folder, as the one-thread readers do.
      {"transcript a link out of the folder",
       [&] {
         std::ofstream(root() / "elsewhere.md") << "---\nduration: 999\n---\n\n**[00:00]** Buiten\n";
         fs::remove(at(kFirst + ".md"));
         fs::create_symlink(root() / "elsewhere.md", at(kFirst + ".md"));
       }},
      {"transcript a link within the folder",
       [&] {
         fs::rename(at(kFirst + ".md"), at("kept-aside.txt"));
         fs::create_symlink("kept-aside.txt", at(kFirst + ".md"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fill();
    SessionLibrary library(clock, 2);
    library_ = &library;
    library.scan(folder());
    library.rows(folder(), {}, 0, 1000);
    c.change();
    expect_same_as_fresh_read(library);
    expect_same_as_fresh_read(library);
  }
}

TEST_F(KeptListingTest, OnlyAChangedRecordIsWrittenAgain) {
  SessionLibrary library(clock, 2);
  const auto before = library.scan_texts(folder());
  EXPECT_EQ(library.scan_texts(folder()), before) << "an unchanged library gives the same texts";
  put(kFirst + ".md", "---\nduration: 5\n---\n\n**[00:00]** Ander stuk\n");
  const auto after = library.scan_texts(folder());
  EXPECT_EQ(after->written, 1u);
  ASSERT_EQ(after->records->size(), before->records->size());
  for (std::size_t i = 0; i < after->records->size(); ++i) {
    const bool changed = (*after->records)[i].id == kFirst;
    SCOPED_TRACE((*after->records)[i].id);
    EXPECT_EQ(after->json(i) != before->json(i), changed);
    if (changed) {
      EXPECT_NE(after->json(i).find("Ander stuk"), std::string::npos);
    }
  }
}

// The whole list is one JSON text in the reply's form, and each record's place in it is that
// record's text, for none, one (written compact) and several sessions.
TEST_F(KeptListingTest, EachRecordsTextLiesInTheJoinedList) {
  for (const int count : {0, 1, 3}) {
    SCOPED_TRACE(count);
    fs::remove_all(folder());
    fs::create_directories(folder());
    for (int i = 0; i < count; ++i)
      put(fmt::format("2025-01-0{}_10-00-00_Gesprek.md", i + 1), fmt::format("**[00:00]** stuk \"{}\"\n", i));
    SessionLibrary library(clock, 2);
    const auto texts = library.scan_texts(folder());
    json::LinesArray fresh;
    const auto list = scan_sessions(folder());
    ASSERT_EQ(texts->records->size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(texts->json(i), json::dump(to_json(list[i])));
      fresh.add(json::dump(to_json(list[i])));
    }
    EXPECT_EQ(texts->joined, std::move(fresh).take());
  }
}

// The app makes the list ahead of the page's first ask: an ask that comes while it is being
// made waits for it and gets that very list, not a second one made beside it.
TEST_F(KeptListingTest, ACallDuringAnotherGetsItsList) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SessionLibrary library(clock, 2);
    std::shared_ptr<const SessionLibrary::Texts> ahead;
    std::thread maker([&] { ahead = library.scan_texts(folder()); });
    const auto asked = library.scan_texts(folder());
    maker.join();
    EXPECT_EQ(asked, ahead);
    EXPECT_EQ(asked->records->size(), scan_sessions(folder()).size());
  }
}

// A start after the first takes each unchanged file's share from the index the run before
// wrote, and reads every file the index does not vouch for.
TEST_F(KeptListingTest, ANewLibraryStartsFromTheIndexItTrustsNoFurtherThanTheStamps) {
  const fs::path cache = root() / "cache";
  const auto index_file = [&] { return index_path(cache, folder()); };
  const auto text_of = [&](SessionLibrary& library, const std::string& id) {
    for (const auto& s : *library.scan(folder()))
      if (s.id == id) return s.text;
    return std::string("not listed");
  };
  // The index's entry for the first session says something its file does not, so the answer
  // shows whether the entry was used.
  const auto mark_first = [&] {
    auto index = load_index(cache, folder());
    ASSERT_TRUE(index);
    for (auto& e : index->entries)
      if (e.file_name == kFirst + ".md") e.facts.text = "from the index";
    ASSERT_TRUE(save_index(cache, *index));
  };
  const struct {
    const char* what;
    std::function<void()> between;
    std::string first_text;
  } cases[] = {
      {"nothing changed", mark_first, "from the index"},
      {"the file rewritten since",
       [&] {
         mark_first();
         put(kFirst + ".md", "**[00:00]** Herschreven\n");
       },
       "Herschreven"},
      {"the file renamed since",
       [&] {
         mark_first();
         fs::rename(at(kFirst + ".md"), at("2025-01-01_10-00-00_Nieuw.md"));
       },
       "not listed"},
      {"the index damaged", [&] { std::ofstream(index_file(), std::ios::app) << "x"; }, "Eerste stuk 0 Tweede"},
      {"the index unreadable",
       [&] {
         fs::remove(index_file());
         fs::create_directory(index_file());
       },
       "Eerste stuk 0 Tweede"},
      {"the index gone", [&] { fs::remove(index_file()); }, "Eerste stuk 0 Tweede"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fill();
    fs::remove_all(cache);
    {
      SessionLibrary first_run(clock, 2, cache);
      first_run.scan(folder());
    }  // its index is written by the time it is gone
    ASSERT_TRUE(load_index(cache, folder())) << "the first run wrote its index";
    c.between();
    SessionLibrary next_run(clock, 2, cache);
    EXPECT_EQ(text_of(next_run, kFirst), c.first_text);
    if (c.first_text != "from the index") expect_same_as_fresh_read(next_run);
  }
}

TEST_F(KeptListingTest, TheIndexHoldsOnlySettledFilesAndFollowsChanges) {
  const fs::path cache = root() / "cache";
  const auto indexed = [&] {
    std::vector<std::string> names;
    if (const auto index = load_index(cache, folder()))
      for (const auto& e : index->entries) names.push_back(e.file_name);
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    // Nothing has been left alone for long on this clock: nothing is kept, nothing written.
    testing::FakeClock now;
    now.set_wall(std::chrono::system_clock::now() - 1h);
    SessionLibrary library(now, 2, cache);
    library.scan(folder());
  }
  EXPECT_TRUE(indexed().empty());
  {
    SessionLibrary library(clock, 2, cache);
    library.scan(folder());
  }
  EXPECT_EQ(indexed().size(), 42U);
  {
    SessionLibrary library(clock, 2, cache);
    fs::remove(at(kFirst + ".md"));
    library.scan(folder());
  }
  const auto names = indexed();
  EXPECT_EQ(names.size(), 41U);
  EXPECT_EQ(std::count(names.begin(), names.end(), kFirst + ".md"), 0);
}

TEST_F(KeptListingTest, ASessionWithoutADateListsAtTheTimeOfEachCall) {
  put("Notities.md", "**[00:00]** stuk zonder datum\n");
  SessionLibrary library(clock, 2);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    // Such a session lists under the current time: the answer is the one-thread reader's just
    // before or just after it.
    const std::string before = dump(scan_sessions(folder()));
    const std::string listed = dump(*library.scan(folder()));
    const std::string after = dump(scan_sessions(folder()));
    EXPECT_TRUE(listed == before || listed == after) << listed;
    const auto found_before = search_session_ids(folder(), "stuk");
    const auto found = library.search(folder(), "stuk");
    const auto found_after = search_session_ids(folder(), "stuk");
    EXPECT_TRUE(found == found_before || found == found_after);
  }
}

// The window's list answers from the folder's names: listed again with the same names (the
// folder's stamp changed for a file of no session), it is the same list under the same
// generation, also when the listing falls in a later second, which an undated session takes as
// its time. One real change still raises the generation.
TEST_F(KeptListingTest, AFolderListedAgainWithTheSameNamesKeepsItsGeneration) {
  put("Notities.md", "**[00:00]** stuk zonder datum\n");
  SessionLibrary library(clock, 2);
  const ListShape first = library.shape(folder(), {});
  const auto second_now = [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); };
  const auto listed_by = second_now();
  ASSERT_TRUE(testing::eventually("a later second", [&] { return second_now() > listed_by; }));
  put("notes.txt", "no session");
  const ListShape again = library.shape(folder(), {});
  EXPECT_EQ(again.generation, first.generation);
  EXPECT_EQ(again.total, first.total);
  const ListRows rows = library.rows(folder(), {}, 0, 5);
  EXPECT_EQ(rows.generation, first.generation);
  put("2025-06-01_10-00-00_Nieuw.md", "**[00:00]** nieuw\n");
  EXPECT_GT(library.shape(folder(), {}).generation, first.generation);
}

TEST_F(KeptListingTest, AFileJustWrittenIsReadAgainEvenWhenItsStampStaysTheSame) {
  // Rewritten within one tick of the file-system clock, with its size and times put back, a
  // file looks unchanged; it is still fresh, so its entry was not kept.
  SessionLibrary library(real_clock(), 2);
  library.scan(folder());
  struct stat before {};
  ASSERT_EQ(::stat(at(kFirst + ".md").c_str(), &before), 0);
  overwrite_in_place(kFirst + ".md", same_size_variant(kFirst + ".md"));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, at(kFirst + ".md").c_str(), times, 0), 0);
  expect_same_as_fresh_read(library);
}

}  // namespace
}  // namespace parlix::sessions

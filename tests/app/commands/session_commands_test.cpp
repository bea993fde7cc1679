/*
 * Runs the session commands against real files in a temporary home and compares replies, error
 * texts and what is left on disk. Each test writes session files into the storage folder named by
 * the settings, calls a command by name with JSON arguments, and checks the answer. The list tests
 * share one idea: the commands answer from a list made at an earlier look at the folder, so the
 * order of file changes and calls decides what is seen. SessionWindow adds a fixed set of sessions
 * and holds the windowed commands to the slices, day counts and filters of the full list.
 */
#include "app/commands/session_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "app/commands/command_fixture.h"
#include "base/text.h"
#include "library/settings_file.h"
#include "platform/fake/fake_file_chooser.h"
#include "platform/fake/fake_file_reveal.h"

namespace parlix::app::commands {
namespace {

using json::Json;
namespace fs = std::filesystem;

// A session id is the stem of its files: date, time and title joined by underscores. Tests add
// suffixes such as ".md" or "_upgrade.md" to it.
constexpr std::string_view kId = "2025-03-14_09-30-00_Gesprek";

class SessionCommands : public CommandFixture {
 protected:
  // Saves the storage path with a tilde, so each test also depends on it being resolved against
  // the test's home. Only the setting is written; the folder does not exist yet.
  void SetUp() override {
    CommandFixture::SetUp();
    register_session_commands(dispatcher, context);
    use_folder("~/store");
  }
  void use_folder(const std::string& storage_path) {
    auto s = settings::Settings::defaults();
    s.storage_path = storage_path;
    ASSERT_TRUE(context->settings_file().save_settings(s));
  }
  fs::path folder() const { return home() / "store"; }
  // Paths given to write_file are relative to the test root, hence the "home/store" prefix for the
  // same place folder() names. Tests rely on missing parent folders being made, as for
  // "<id>.mp3/inside".
  fs::path put(const std::string& name, std::string_view bytes = "x") const {
    return write_file(fs::path("home/store") / name, bytes);
  }
  platform::fake::FakeFileReveal& reveal() {
    return static_cast<platform::fake::FakeFileReveal&>(*context->platform.file_reveal);
  }
};

// Asking for the path only reads settings; the first listing is what makes the folder. The order
// of these checks matters, since a put ahead of them would create it.
TEST_F(SessionCommands, StoragePathAndListingCreateTheFolder) {
  EXPECT_EQ(call("get_storage_path"), CommandResult(Json(folder().string())));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(call("get_sessions"), CommandResult(Json::array()));
  EXPECT_TRUE(fs::is_directory(folder()));

  put(std::string(kId) + ".md", "# Gesprek 2025-03-14 09:30\n\n**[00:00]** hallo wereld\n\n");
  const auto list = call("get_sessions");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1U);
  EXPECT_EQ((*list)[0]["id"], kId);
  // The search ignores case and replies with bare ids, not with list records. A query of blanks
  // matches nothing instead of everything.
  EXPECT_EQ(call("search_sessions", {{"query", "WERELD"}}), CommandResult(Json::array({kId})));
  EXPECT_EQ(call("search_sessions", {{"query", "  "}}), CommandResult(Json::array()));
  const auto detail = call("get_session_detail", {{"id", kId}});
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ((*detail)["id"], kId);
  // A well-formed id without files is an error that names it, distinct from the refusal of a
  // malformed id.
  EXPECT_EQ(call("get_session_detail", {{"id", "2025-01-01_00-00-00_Nope"}}).error(),
            "Session not found: 2025-01-01_00-00-00_Nope");
}

// Made at start-up, ahead of the page: the list get_sessions then answers, and no folder made.
TEST_F(SessionCommands, TheListMadeAheadIsThePagesList) {
  prepare_session_list(*context);
  EXPECT_FALSE(fs::exists(folder())) << "a background task makes no storage folder";
  put(std::string(kId) + ".md", "# Gesprek 2025-03-14 09:30\n\n**[00:00]** hallo wereld\n\n");
  put("2025-03-15_09-30-00_Tweede.md", "**[00:00]** tweede\n\n");
  // Run again once files exist: the empty result of the first preparation must not hide them, and
  // the later date must come first.
  prepare_session_list(*context);
  const auto list = call("get_sessions");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0]["id"], "2025-03-15_09-30-00_Tweede");
  EXPECT_EQ((*list)[1]["id"], kId);
}

// The page reads a long list in parts, newest first; a later part continues the list made last.
TEST_F(SessionCommands, TheListInParts) {
  // Written newest first, so the same vector serves as the expected order and ids[n] is the row at
  // offset n.
  const std::vector<std::string> ids = {"2025-03-16_09-30-00_C", "2025-03-15_09-30-00_B", "2025-03-14_09-30-00_A"};
  for (const auto& id : ids) put(id + ".md", "**[00:00]** tekst\n\n");
  const auto ids_of = [](const CommandResult& list) {
    std::vector<std::string> out;
    for (const auto& row : *list) out.push_back(row["id"].get<std::string>());
    return out;
  };
  struct Case {
    Json args;
    std::vector<std::string> ids;
  };
  // A missing offset counts as 0 and a missing limit runs to the end. 4294967295 is the largest
  // u32: offset 2 plus that limit would wrap to 1 in 32 bits, yet the last row must still come
  // back. An offset at or past the end gives an empty list, not an error.
  for (const auto& [args, expected] : std::vector<Case>{
           {Json::object(), ids},
           {{{"offset", 0}, {"limit", 2}}, {ids[0], ids[1]}},
           {{{"offset", 0}, {"limit", 1}}, {ids[0]}},
           {{{"limit", 5}}, ids},
           {{{"offset", 1}, {"limit", 1}}, {ids[1]}},
           {{{"offset", 1}}, {ids[1], ids[2]}},
           {{{"offset", 2}, {"limit", 4294967295U}}, {ids[2]}},
           {{{"offset", 3}, {"limit", 1}}, {}},
           {{{"offset", 4294967295U}}, {}},
           {{{"offset", 0}, {"limit", 0}}, {}},
       }) {
    SCOPED_TRACE(json::dump(args));
    const auto list = call("get_sessions", args);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(ids_of(list), expected);
  }
  // The first part looks at the folder again; a later one answers from the list made then.
  put("2025-03-17_09-30-00_D.md", "**[00:00]** nieuw\n\n");
  // The list made last is still C, B, A, so offset 1 is B although D is on disk.
  EXPECT_EQ(ids_of(call("get_sessions", {{"offset", 1}, {"limit", 1}})), std::vector<std::string>{ids[1]});
  EXPECT_EQ(ids_of(call("get_sessions", {{"offset", 0}, {"limit", 1}})),
            std::vector<std::string>{"2025-03-17_09-30-00_D"});
  // The call at offset 0 has remade the list as D, C, B, A, so the same offset now gives C.
  EXPECT_EQ(ids_of(call("get_sessions", {{"offset", 1}, {"limit", 1}})), std::vector<std::string>{ids[0]});

  // A negative number is an invalid value and a string an invalid type; both messages name the
  // argument and the command.
  for (const auto& [args, error] : std::vector<std::pair<Json, std::string>>{
           {{{"offset", -1}},
            "invalid args `offset` for command `get_sessions`: invalid value: integer `-1`, expected u32"},
           {{{"limit", "10"}},
            "invalid args `limit` for command `get_sessions`: invalid type: string \"10\", expected u32"},
       }) {
    SCOPED_TRACE(json::dump(args));
    EXPECT_EQ(call("get_sessions", args).error(), error);
  }
}

// The window's answers are the whole list's: every range of rows is the same slice of
// get_sessions, the shape counts each day's rows, and a filter narrows both alike.
class SessionWindow : public SessionCommands {
 protected:
  void SetUp() override {
    SessionCommands::SetUp();
    // Three days, one session on the middle one; "budget" in a title, a transcript and an
    // upgrade document; an undated stem lists under today.
    put("2025-03-16_08-00-00_Ochtend.md", "**[00:00]** koffie\n\n");
    put("2025-03-16_12-00-00_Budget.md", "**[00:00]** lunch\n\n");
    put("2025-03-16_17-00-00_Avond.md", "**[00:00]** over het BUDGET\n\n");
    put("2025-03-15_09-30-00_Enige.md", "**[00:00]** alleen\n\n");
    put("2025-03-14_09-00-00_Een.md", "**[00:00]** een\n\n");
    put("2025-03-14_10-00-00_Twee.md", "**[00:00]** twee\n\n");
    // Belongs to the session Twee and gives no row of its own: nine files make eight sessions. It
    // is also the only place where Twee contains "budget".
    put("2025-03-14_10-00-00_Twee_upgrade.md", "---\nstatus: complete\n---\nbudget\n");
    put("2025-03-14_11-00-00_Drie.md", "**[00:00]** drie\n\n");
    put("los.md", "**[00:00]** zonder datum\n\n");
  }
  std::vector<std::string> ids(const Json& rows) const {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["id"].get<std::string>());
    return out;
  }
  // A failed listing is reported and replaced by an empty array, so callers can go on without
  // checking a result.
  Json whole() {
    const auto list = call("get_sessions");
    EXPECT_TRUE(list) << list.error();
    return list.value_or(Json::array());
  }
};

TEST_F(SessionWindow, EveryRangeIsTheWholeListsSlice) {
  // The undated session lists under the second of each listing: the window's and this whole
  // list's may fall on two.
  const auto undated_at_zero = [](Json rows) {
    // Works on a copy of the rows and blanks only the undated one's time; every other field is
    // still compared exactly.
    for (auto& row : rows)
      if (row["id"] == "los") row["started_at"] = "";
    return rows;
  };
  const Json list = undated_at_zero(whole());
  ASSERT_EQ(list.size(), 8U);
  const std::size_t n = list.size();
  // Both loops run one past the list's length, so with 8 rows there are 100 pairs, including empty
  // windows, exact fits and offsets beyond the end.
  for (std::size_t offset = 0; offset <= n + 1; ++offset) {
    for (std::size_t limit = 0; limit <= n + 1; ++limit) {
      SCOPED_TRACE(fmt::format("offset {} limit {}", offset, limit));
      const auto reply = call("get_session_rows", {{"offset", offset}, {"limit", limit}});
      ASSERT_TRUE(reply) << reply.error();
      // Both ends are clamped to the list. Offset 6 with limit 4 gives begin 6 and end 8, two
      // rows; offset 9 gives 8 and 8, none.
      const std::size_t begin = std::min(offset, n), end = std::min(offset + limit, n);
      EXPECT_EQ(undated_at_zero((*reply)["rows"]), Json(std::vector<Json>(list.begin() + begin, list.begin() + end)));
      // "more" depends on where the window ends, not on whether it holds rows: offset 3 with limit
      // 0 returns nothing and still reports more.
      EXPECT_EQ((*reply)["more"], end < n);
    }
  }
  const auto row = call("get_session_row", {{"id", "2025-03-14_10-00-00_Twee"}});
  ASSERT_TRUE(row) << row.error();
  // Newest first the list is los, Avond, Budget, Ochtend, Enige, Drie, Twee, Een, which puts Twee
  // at index 6.
  EXPECT_EQ(*row, list[6]) << "the row is get_sessions' record, upgrade preview and all";
  // An unknown id is a successful null here, unlike get_session_detail, which answers with an
  // error.
  EXPECT_EQ(call("get_session_row", {{"id", "2025-01-01_00-00-00_Nergens"}}), CommandResult(nullptr));
}

TEST_F(SessionWindow, TheShapeAndTheRowsUnderAFilter) {
  const Json list = whole();
  // The undated session sorts first because it lists under today, so the first ten characters of
  // its started_at are the day expected in the shape.
  const std::string today = list[0]["started_at"].get<std::string>().substr(0, 10);
  const auto days = [](std::initializer_list<std::pair<std::string, int>> counts) {
    Json out = Json::array();
    for (const auto& [day, count] : counts) out.push_back(Json{{"count", count}, {"day", day}});
    return out;
  };
  struct Case {
    Json filter;
    Json days;
    std::vector<std::string> ids;
  };
  // The query is trimmed and ignores case: "  BuDgEt " finds Avond by its transcript, Budget by
  // its title and Twee by its upgrade document. Empty strings and null mean no filter. Both day
  // bounds are inclusive, and a range whose start lies after its end is simply empty. Days without
  // a match are left out of the shape, not listed with a zero.
  for (const auto& [filter, expected_days, expected_ids] : std::vector<Case>{
           {Json::object(), days({{today, 1}, {"2025-03-16", 3}, {"2025-03-15", 1}, {"2025-03-14", 3}}), ids(list)},
           {{{"query", "  BuDgEt "}},
            days({{"2025-03-16", 2}, {"2025-03-14", 1}}),
            {"2025-03-16_17-00-00_Avond", "2025-03-16_12-00-00_Budget", "2025-03-14_10-00-00_Twee"}},
           {{{"query", ""}, {"from", ""}, {"to", nullptr}},
            days({{today, 1}, {"2025-03-16", 3}, {"2025-03-15", 1}, {"2025-03-14", 3}}),
            ids(list)},
           {{{"from", "2025-03-15"}, {"to", "2025-03-15"}}, days({{"2025-03-15", 1}}), {"2025-03-15_09-30-00_Enige"}},
           {{{"from", "2025-03-15"}, {"to", "2025-03-16"}},
            days({{"2025-03-16", 3}, {"2025-03-15", 1}}),
            {"2025-03-16_17-00-00_Avond", "2025-03-16_12-00-00_Budget", "2025-03-16_08-00-00_Ochtend",
             "2025-03-15_09-30-00_Enige"}},
           {{{"to", "2025-03-14"}, {"query", "budget"}}, days({{"2025-03-14", 1}}), {"2025-03-14_10-00-00_Twee"}},
           {{{"from", "2025-03-17"}, {"to", "2025-03-16"}}, Json::array(), {}},
           {{{"query", "nergens te vinden"}}, Json::array(), {}},
       }) {
    SCOPED_TRACE(json::dump(filter));
    const auto shape = call("get_session_shape", filter);
    ASSERT_TRUE(shape) << shape.error();
    EXPECT_EQ((*shape)["days"], expected_days);
    EXPECT_EQ((*shape)["total"], expected_ids.size());
    // Rows of the filtered list, read at a seam: a reply of two, then the rest.
    Json args = filter;
    // Offsets count filtered rows, not rows of the whole list. For "budget" the first reply holds
    // two of three ids and reports more; the second, from offset 2, holds the last one.
    args["offset"] = 0;
    args["limit"] = 2;
    const auto first = call("get_session_rows", args);
    args["offset"] = 2;
    // The largest limit the command accepts; 1001 is refused.
    args["limit"] = 1000;
    const auto rest = call("get_session_rows", args);
    ASSERT_TRUE(first && rest);
    std::vector<std::string> got = ids((*first)["rows"]);
    for (const auto& id : ids((*rest)["rows"])) got.push_back(id);
    EXPECT_EQ(got, expected_ids);
    EXPECT_EQ((*first)["more"], expected_ids.size() > 2);
    EXPECT_EQ((*rest)["more"], false);
    // An equal generation tells a client that the rows and the shape describe the same state of
    // the list.
    EXPECT_EQ((*first)["generation"], (*shape)["generation"]) << "nothing changed in between";
  }
}

// A change of the folder's names shows at the next look at the folder; a file rewritten in
// place, once its row is read again.
TEST_F(SessionWindow, TheGenerationRisesWithEachChange) {
  // The rows are read before the shape on purpose: a file rewritten in place is noticed only when
  // its row is read again. The limit of 10 covers the eight sessions and the one added below.
  const auto generation = [&] {
    const auto rows = call("get_session_rows", {{"offset", 0}, {"limit", 10}});
    const auto shape = call("get_session_shape");
    EXPECT_TRUE(rows && shape);
    EXPECT_EQ((*rows)["generation"], (*shape)["generation"]);
    return (*shape)["generation"];
  };
  const Json g0 = generation();
  // Reading alone must not raise the number, or a client would take every look for a change.
  EXPECT_EQ(generation(), g0) << "an unchanged list keeps its generation";
  std::vector<Json> seen{g0};
  // The changes run in this order and build on each other: the rewrite and the rename need the
  // added file, and the delete uses the id the rename produced.
  const auto changes = std::vector<std::pair<std::string, std::function<void()>>>{
      {"added", [&] { put("2025-03-17_09-00-00_Nieuw.md", "**[00:00]** nieuw\n\n"); }},
      {"rewritten", [&] { put("2025-03-17_09-00-00_Nieuw.md", "**[00:00]** anders\n\n"); }},
      {"renamed",
       [&] {
         ASSERT_TRUE(call("rename_session", {{"id", "2025-03-17_09-00-00_Nieuw"}, {"newTitle", "Oud"}}));
       }},
      {"deleted",
       [&] {
         ASSERT_TRUE(call("delete_session", {{"id", "2025-03-17_09-00-00_Oud"}}));
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    const Json g = generation();
    // Compared with the value after the previous change, so each step must raise it strictly; a
    // number that rose once and then stood still would fail.
    EXPECT_GT(g, seen.back());
    seen.push_back(g);
  }
}

TEST_F(SessionWindow, BadArgumentsAreRefused) {
  // Unlike get_sessions, the windowed command requires both offset and limit, and it refuses a
  // limit above 1000 instead of lowering it. Days must be exactly YYYY-MM-DD: "2025-3-14" lacks a
  // digit and "2025-03-14T10" has a tail. The last id is a proper string, so it passes argument
  // decoding and meets the id rule, whose message has no argument prefix.
  for (const auto& [name, args, error] : std::vector<std::tuple<std::string, Json, std::string>>{
           {"get_session_rows",
            {{"limit", 10}},
            "invalid args `offset` for command `get_session_rows`: command get_session_rows missing required key "
            "offset"},
           {"get_session_rows",
            {{"offset", 0}},
            "invalid args `limit` for command `get_session_rows`: command get_session_rows missing required key limit"},
           {"get_session_rows",
            {{"offset", 0}, {"limit", 1001}},
            "invalid args `limit` for command `get_session_rows`: invalid value: integer `1001`, expected at most "
            "1000"},
           {"get_session_rows",
            {{"offset", -1}, {"limit", 1}},
            "invalid args `offset` for command `get_session_rows`: invalid value: integer `-1`, expected u32"},
           {"get_session_rows",
            {{"offset", 0}, {"limit", 1}, {"query", 5}},
            "invalid args `query` for command `get_session_rows`: invalid type: integer `5`, expected a string"},
           {"get_session_shape",
            {{"from", "2025-3-14"}},
            "invalid args `from` for command `get_session_shape`: invalid value: string \"2025-3-14\", expected a day "
            "YYYY-MM-DD"},
           {"get_session_shape",
            {{"to", "2025-03-14T10"}},
            "invalid args `to` for command `get_session_shape`: invalid value: string \"2025-03-14T10\", expected a "
            "day YYYY-MM-DD"},
           {"get_session_row", Json::object(),
            "invalid args `id` for command `get_session_row`: command get_session_row missing required key id"},
           {"get_session_row", {{"id", "../x"}}, "Invalid session ID"},
       }) {
    SCOPED_TRACE(name + " " + json::dump(args));
    EXPECT_EQ(call(name, args).error(), error);
  }
}

// All three commands need the storage folder from the settings. With settings that cannot be
// parsed they must report the parse position and not fall back to a default folder, which matters
// most for the delete.
TEST_F(SessionCommands, SettingsErrorsReachThePage) {
  write_file("home/.config/parlix/config.json", "[1,");
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"get_storage_path", Json::object()}, {"get_sessions", Json::object()}, {"delete_session", {{"id", kId}}}}) {
    SCOPED_TRACE(name);
    const auto reply = call(name, args);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("line 1"), std::string::npos) << reply.error();
  }
}

TEST_F(SessionCommands, BadIdsTouchNothing) {
  put("x.md");
  fs::create_directories(folder() / "a");
  // The very file the id "a/b" would name if it were joined to the folder, so a lookup without the
  // id check would find it.
  put("a/b.md");
  // Separators of both kinds, a parent step, an empty id and a control character are all refused
  // before any lookup, hence "Invalid session ID" and not "Session not found".
  for (const std::string id : {"../x", "a/b", "a\\b", "..", "", "a\nb"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("get_session_detail", {{"id", id}}).error(), "Invalid session ID");
    EXPECT_EQ(call("delete_session", {{"id", id}}).error(), "Invalid session ID");
  }
  EXPECT_TRUE(fs::exists(folder() / "x.md"));
  EXPECT_TRUE(fs::exists(folder() / "a/b.md"));
  EXPECT_EQ(call("delete_session", {{"id", 5}}).error(),
            "invalid args `id` for command `delete_session`: invalid type: integer `5`, expected a string");
}

TEST_F(SessionCommands, DeleteRemovesEverySessionFileOnly) {
  const std::string id(kId);
  // An import keeps its audio as it came, ".mpeg" included.
  for (const std::string suffix : {".md", "_upgrade.md", "_summary.md", ".mp3", ".m4a", ".flac", ".mpeg"})
    put(id + suffix);
  put("summary-" + id + ".md");
  // Starts with the whole id followed by a dot, yet it is another session. Deleting by that prefix
  // would take it along; only known suffixes may be matched.
  put("2025-03-14_09-30-00_Gesprek.v2.md");
  EXPECT_EQ(call("delete_session", {{"id", id}}), CommandResult(nullptr));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder())) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"2025-03-14_09-30-00_Gesprek.v2.md", "summary-" + id + ".md"}));
  // Deleting a session that is already gone succeeds, so a repeated request does no harm. A dot
  // inside an id is allowed, as "a.b" shows.
  EXPECT_EQ(call("delete_session", {{"id", id}}), CommandResult(nullptr));
  EXPECT_EQ(call("delete_session", {{"id", "a.b"}}), CommandResult(nullptr));
}

// A file that is there and cannot be removed (a folder in the audio's place, which holds a
// file) is a failure with its name and reason, never an answer of success; the transcript,
// removed last, keeps the session listed.
TEST_F(SessionCommands, DeleteThatLeavesAFileSaysWhichAndWhy) {
  const std::string id(kId);
  put(id + ".md");
  // Puts a non-empty folder where the audio file would be. A plain remove cannot delete it, which
  // gives a dependable failure without changing permissions.
  put(id + ".mp3/inside");
  const auto answer = call("delete_session", {{"id", id}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            fmt::format("could not delete {}: Directory not empty", (folder() / (id + ".mp3")).string()));
  EXPECT_TRUE(fs::exists(folder() / (id + ".md")));
}

TEST_F(SessionCommands, Rename) {
  put(std::string(kId) + ".md", "# Gesprek\n\n**[00:00]** hoi\n\n");
  put(std::string(kId) + ".mp3");
  // The date and time part stays and only the title is replaced. The reply carries the new id,
  // which the caller must use from here on, as the next call does.
  EXPECT_EQ(call("rename_session", {{"id", kId}, {"newTitle", "Team overleg"}}),
            CommandResult(Json({{"id", "2025-03-14_09-30-00_Team overleg"}})));
  // The audio has to move with the transcript, since a session's files are tied together only by
  // their common stem.
  EXPECT_TRUE(fs::exists(folder() / "2025-03-14_09-30-00_Team overleg.mp3"));
  EXPECT_EQ(call("rename_session", {{"id", "2025-03-14_09-30-00_Team overleg"}, {"newTitle", "  "}}).error(),
            "Title cannot be empty");
  EXPECT_EQ(call("rename_session", {{"id", "nounderscores"}, {"newTitle", "x"}}).error(),
            "Cannot parse session ID format");
  // Has enough underscores to look like a date, time and title, so it is the id check that must
  // refuse it.
  EXPECT_EQ(call("rename_session", {{"id", "../x_y_z"}, {"newTitle", "x"}}).error(), "Invalid session ID");
}

// Both commands take a path from the page, and the same rule guards them: after links and parent
// steps are resolved, it must be absolute and lie strictly below the storage folder.
TEST_F(SessionCommands, PathsOutsideTheStorageFolderAreRefused) {
  const fs::path inside = put("my file.mp3");
  const fs::path outside = write_file("elsewhere/a.mp3", "x");
  write_file("home/store2/b.mp3", "x");  // shares the folder's name as a prefix
  // The link's own name lies inside the folder while its target does not, so comparing path text
  // alone would let it pass.
  fs::create_symlink(outside, folder() / "link.mp3");

  // The path is acceptable, but no URL can be built until audio_base_url is set.
  EXPECT_EQ(call("get_audio_url", {{"path", inside.string()}}).error(), "the session-audio server is not running");
  context->audio_base_url = "http://127.0.0.1:4711/tok/";
  const auto url = call("get_audio_url", {{"path", inside.string()}});
  ASSERT_TRUE(url) << url.error();
  // The absolute path is percent-encoded as a whole and appended to the base: slashes become %2F
  // and the space %20, so it forms a single URL segment.
  EXPECT_TRUE(url->get<std::string>().starts_with("http://127.0.0.1:4711/tok/%2F")) << url->dump();
  EXPECT_TRUE(url->get<std::string>().ends_with("%2Fmy%20file.mp3")) << url->dump();
  EXPECT_EQ(call("show_in_folder", {{"path", inside.string()}}), CommandResult(nullptr));
  EXPECT_EQ(reveal().shown(), std::vector<fs::path>{inside});

  // Outside is outside whether or not the file exists, and a NUL cannot cut a path short.
  const std::string with_nul = inside.string() + std::string("\0/../../../elsewhere/a.mp3", 26);
  for (const std::string& p : {outside.string(), (folder() / "link.mp3").string(), (home() / "store2/b.mp3").string(),
                               (folder() / "../../elsewhere").string(), (root() / "elsewhere/none.mp3").string(),
                               std::string("/no/such/file.mp3"), (folder() / "../../elsewhere/none.mp3").string(),
                               with_nul, inside.string() + std::string("\0", 1)}) {
    // Prints the string escaped, so a NUL in a failing case is visible in the trace.
    SCOPED_TRACE(::testing::PrintToString(p));
    // Existing and missing files outside get the same words, so the answer does not reveal what
    // exists there.
    EXPECT_EQ(call("get_audio_url", {{"path", p}}).error(), "Access denied");
    EXPECT_EQ(call("show_in_folder", {{"path", p}}).error(), "Access denied");
  }
  // The folder itself is no session's file, and a relative path would depend on where the
  // process runs (here: in the storage folder, where it would name a file).
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is moved here so that "my file.mp3"
  // names a real file and is refused for being relative, not for being missing.
  fs::current_path(folder());
  for (const std::string& p :
       {folder().string(), folder().string() + "/", (folder() / ".").string(), (folder() / "sub/..").string(),
        std::string("my file.mp3"), std::string("./my file.mp3"), std::string("."), std::string("")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(call("get_audio_url", {{"path", p}}).error(), "Access denied");
    EXPECT_EQ(call("show_in_folder", {{"path", p}}).error(), "Access denied");
  }
  // Restored for the tests that run later in the same process; the loop above uses only non-fatal
  // checks, so a mismatch there does not skip this.
  fs::current_path(cwd);
  const std::string missing = (folder() / "gone.mp3").string();
  // Inside the folder a missing file is named as such, because the access check has already
  // passed.
  EXPECT_EQ(call("get_audio_url", {{"path", missing}}).error(), "File not found: " + missing);
  // A path of any length is quoted only in part.
  const std::string long_missing = (folder() / std::string(250, 'x') / std::string(250, 'y') / "gone.mp3").string();
  // The two 250-character folder names push the path past the excerpt size. The message keeps the
  // first kMaxExcerptBytes bytes and marks the cut with an ellipsis.
  EXPECT_EQ(call("get_audio_url", {{"path", long_missing}}).error(),
            "File not found: " + long_missing.substr(0, text::kMaxExcerptBytes) + "\u2026");
  // Still just the one successful call: no refused path reached the file manager.
  EXPECT_EQ(reveal().shown().size(), 1U);

  // A failure of the platform call is passed to the page word for word.
  reveal().answer(std::unexpected(std::string("no file manager")));
  EXPECT_EQ(call("show_in_folder", {{"path", inside.string()}}).error(), "no file manager");
}

TEST_F(SessionCommands, PickFolder) {
  auto& chooser = static_cast<platform::fake::FakeFileChooser&>(*context->platform.file_chooser);
  // With no answer set the fake chooser picks nothing, and a cancelled dialog is a successful
  // null, not an error.
  EXPECT_EQ(call("pick_folder", {{"current", "~/store"}}), CommandResult(nullptr));
  chooser.answer(std::optional<std::string>("/home/u/Notes"));
  EXPECT_EQ(call("pick_folder", {{"current", ""}}), CommandResult(Json("/home/u/Notes")));
  chooser.answer(std::unexpected(std::string("no dialog")));
  EXPECT_EQ(call("pick_folder", {{"current", ""}}).error(), "no dialog");
  EXPECT_FALSE(call("pick_folder", {{"current", nullptr}}));
}

}  // namespace
}  // namespace parlix::app::commands

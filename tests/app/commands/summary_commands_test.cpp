/*
 * Runs the summary commands over a real SummaryQueue in a temporary sessions folder. A start takes
 * its vendor and model from the arguments or the saved settings, puts a job in the queue and
 * activates the "summary" view; the other commands then list, read, retry and delete jobs by the
 * id that the start returned. The tests look at jobs while they are queued and do not wait for a
 * finished summary. Refused starts are checked for leftovers as well: no job, no activation and no
 * changed file.
 */
#include "app/commands/summary_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/commands/command_fixture.h"
#include "jobs/summary_file.h"
#include "jobs/summary_queue.h"

namespace parlix::app::commands {
namespace {

using json::Json;
namespace fs = std::filesystem;

class SummaryCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Settings are saved with storage_path set to the folder the queue is created on, so that the
    // commands and the queue work in the same place.
    use_settings([](settings::Settings&) {});
    fs::create_directories(folder());
    context->summary_queue = summaries::SummaryQueue::create(folder());
    register_summary_commands(dispatcher, context);
  }
  // Each call starts again from the defaults, so a change made for one table case does not carry
  // over into the next.
  void use_settings(const std::function<void(settings::Settings&)>& change) {
    auto s = settings::Settings::defaults();
    s.storage_path = folder().string();
    change(s);
    ASSERT_TRUE(context->settings_file().save_settings(s));
  }
  fs::path folder() const { return root() / "sessions"; }
  static Json start(std::string id) {
    return {{"sessionId", std::move(id)}, {"sessionTitle", "Planning"}, {"durationSeconds", 600}};
  }
  // Uses EXPECT_TRUE because ASSERT_TRUE needs a function returning void. A failed call is
  // recorded and yields a null Json, so the comparisons that follow fail instead of reading a
  // missing reply.
  Json job(const Json& id) {
    auto reply = call("get_summary", {{"id", id}});
    EXPECT_TRUE(reply);
    return reply ? *reply : Json();
  }

  // The job's file is named after the session id: this plus "_summary.md" in the sessions folder.
  inline static const std::string kId = "2026-03-14_09-00-00_Planning";
};

TEST_F(SummaryCommands, StartTakesVendorAndModelFromTheSettingsUnlessGiven) {
  struct Case {
    const char* name;
    std::function<void(settings::Settings&)> settings;
    Json args;
    std::string vendor;
    std::string model;
  };
  // An argument wins over the setting, and null counts as not given. An empty vendor is treated
  // differently by source: in the settings it falls back to "groq", while given as an argument it
  // is kept as "".
  const Case cases[] = {
      {"defaults", [](settings::Settings&) {}, Json::object(), settings::Settings::defaults().llm_vendor,
       settings::Settings::defaults().llm_model},
      {"empty vendor setting", [](settings::Settings& s) { s.llm_vendor.clear(); }, {{"vendor", nullptr}}, "groq", ""},
      {"given",
       [](settings::Settings& s) { s.llm_model = "x"; },
       {{"vendor", "openai"}, {"model", "gpt"}},
       "openai",
       "gpt"},
      {"empty vendor given", [](settings::Settings&) {}, {{"vendor", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_settings(c.settings);
    Json args = start(kId);
    // Lays the case's members over the common ones; start() sets no vendor or model, so those come
    // from the case or from the settings.
    args.update(c.args);
    const auto id = call("start_session_summary", args);
    ASSERT_TRUE(id) << id.error();
    const auto record = job(*id);
    EXPECT_EQ(record["vendor"]["vendor"], c.vendor);
    EXPECT_EQ(record["vendor"]["model"], c.model);
    EXPECT_EQ(record["session_id"], kId);
    EXPECT_EQ(record["session_title"], "Planning");
    EXPECT_EQ(record["session_duration_seconds"], 600);
    EXPECT_EQ(record["status"], "queued");
  }
  // Each start replaced the session's earlier job.
  EXPECT_EQ(call("list_summaries")->size(), 1u);
  // One activation for each of the four cases, so a start that replaces an earlier job brings up
  // the view just like the first one.
  EXPECT_EQ(app.activations(), std::vector<std::string>(4, "summary"));
}

// The summary dialog shows what a summary would use now. With the default vendor "vertex" and
// no Google Cloud project, a user who stored only a chat vendor's key (as the help asks) is
// summarised by that vendor; with no key at all the reason comes with its code.
TEST_F(SummaryCommands, BackendTellsTheVendorAndModelASummaryWouldUse) {
  struct Case {
    const char* name;
    std::function<void(settings::Settings&)> settings;
    std::vector<std::pair<std::string, std::string>> keys;
    Json reply;
  };
  // Two cases keep the fallback narrow. With a project of the user's own, vertex stays in use
  // although a Groq key is stored. With Groq chosen and just an OpenAI key stored, the reply is an
  // error: a vendor the user picked is not swapped for another one that has a key.
  const Case cases[] = {
      {"defaults, a Groq key only",
       [](settings::Settings&) {},
       {{"api_key_groq", "gsk"}},
       {{"vendor", "groq"}, {"model", "llama-3.3-70b-versatile"}}},
      {"defaults, a Gemini key only",
       [](settings::Settings&) {},
       {{"api_key_gemini", "AIza"}},
       {{"vendor", "gemini"}, {"model", "gemini-2.5-flash"}}},
      {"own Google Cloud project",
       [](settings::Settings& s) { s.vertex_project_id = "my-project"; },
       {{"api_key_groq", "gsk"}},
       {{"vendor", "vertex"}, {"model", "gemini-3.1-pro-preview"}}},
      {"OpenAI chosen with its model",
       [](settings::Settings& s) {
         s.llm_vendor = "openai";
         s.llm_model = "gpt-4o";
       },
       {{"api_key_openai", "sk"}},
       {{"vendor", "openai"}, {"model", "gpt-4o"}}},
      {"defaults, no key at all", [](settings::Settings&) {}, {}, {{"error_code", "vertex_project_missing"}}},
      {"Groq chosen without its key",
       [](settings::Settings& s) { s.llm_vendor = "groq"; },
       {{"api_key_openai", "sk"}},
       {{"error_code", "chat_key_missing"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_settings(c.settings);
    // The store outlives the case, so the keys of the previous one are blanked first. An empty
    // entry counts as no key, which the "no key at all" case depends on.
    for (const char* account : {"api_key_groq", "api_key_openai", "api_key_gemini"}) store().put(account, "");
    for (const auto& [account, secret] : c.keys) store().put(account, secret);
    auto reply = call("get_summary_backend");
    // Having no usable backend is still a successful reply with error_code inside, not a failed
    // command. The code is compared exactly, the message just for not being empty.
    ASSERT_TRUE(reply) << reply.error();
    if (c.reply.contains("error_code")) {
      EXPECT_EQ((*reply)["error_code"], c.reply["error_code"]) << json::dump(*reply);
      EXPECT_FALSE((*reply)["error_message"].get<std::string>().empty());
    } else {
      EXPECT_EQ(*reply, c.reply);
    }
  }
}

TEST_F(SummaryCommands, JobsAreReadRetriedAndDeleted) {
  Json args = start(kId);
  // Whitespace is trimmed at both ends and kept inside: the two spaces in "names  and places"
  // survive.
  args["extraContext"] = " \n names  and places\n";
  const auto id = call("start_session_summary", args);
  ASSERT_TRUE(id);
  EXPECT_EQ(job(*id)["extra_context"], "names  and places");
  // Context that is nothing but whitespace is stored as null, the same as if none had been given.
  args["extraContext"] = "  \n ";
  // Needs a session id of its own; a second start for the same session would replace the first
  // job, and the list would hold one entry instead of two.
  args["sessionId"] = kId + "x";
  const auto other = call("start_session_summary", args);
  ASSERT_TRUE(other);
  EXPECT_TRUE(job(*other)["extra_context"].is_null());
  EXPECT_EQ(call("list_summaries")->size(), 2u);

  EXPECT_EQ(call("retry_summary", {{"id", *id}}), CommandResult(false));  // queued, not failed
  EXPECT_EQ(call("retry_summary", {{"id", "sum-none"}}), CommandResult(false));
  // An unknown id is not an error: reading it gives null and deleting it succeeds, so a page with
  // an outdated list can repeat either call.
  EXPECT_EQ(call("get_summary", {{"id", "sum-none"}}), CommandResult(nullptr));
  EXPECT_EQ(call("delete_summary", {{"id", "sum-none"}}), CommandResult(nullptr));
  EXPECT_EQ(call("delete_summary", {{"id", *id}}), CommandResult(nullptr));
  EXPECT_EQ(call("get_summary", {{"id", *id}}), CommandResult(nullptr));
  EXPECT_EQ(call("list_summaries")->size(), 1u);
}

// The page asks for the jobs of the rows it holds: the same records, in the same order, as the
// whole list has them; an unknown id or an empty array has none.
TEST_F(SummaryCommands, ListTakesTheSessionsAskedFor) {
  const std::string a = kId, b = "2026-03-14_10-00-00_Review", c = "2026-03-15_08-30-00_Standup";
  for (const auto& id : {a, b, c}) ASSERT_TRUE(call("start_session_summary", start(id)));
  const auto whole = call("list_summaries");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 3u);
  // Builds the expected reply by filtering the whole list, so it keeps that list's order. Asking
  // for {c, a} must therefore give the same reply as {a, c}. Complete records are compared, not
  // just their ids.
  const auto of = [&](const std::vector<std::string>& ids) {
    Json out = Json::array();
    for (const auto& job : *whole)
      if (std::ranges::find(ids, job["session_id"].get<std::string>()) != ids.end()) out.push_back(job);
    return out;
  };
  // An absent or null sessionIds means the whole list, whereas an empty array means no jobs;
  // mixing these up would show every job to a page without rows. A malformed id such as "../x"
  // matches nothing here, while a start refuses it.
  const struct {
    const char* name;
    Json args;
    Json jobs;
  } cases[] = {
      {"absent", Json::object(), *whole},
      {"null", {{"sessionIds", nullptr}}, *whole},
      {"two, either order", {{"sessionIds", Json::array({c, a})}}, of({a, c})},
      {"one and an unknown one", {{"sessionIds", Json::array({"2026-01-01_00-00-00_Gone", b})}}, of({b})},
      {"unknown only", {{"sessionIds", Json::array({"2026-01-01_00-00-00_Gone"})}}, Json::array()},
      {"not an id at all", {{"sessionIds", Json::array({"../x"})}}, Json::array()},
      {"empty", {{"sessionIds", Json::array()}}, Json::array()},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(call("list_summaries", t.args), CommandResult(t.jobs));
  }

  // One element of the wrong type refuses the whole call; the valid id next to the 3 is not
  // answered on its own.
  const struct {
    Json ids;
    std::string error;
  } refused[] = {
      {a, "invalid type: string \"" + a + "\", expected a sequence"},
      {{{"id", a}}, "invalid type: map, expected a sequence"},
      {Json::array({a, 3}), "invalid type: integer `3`, expected a string"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.ids.dump());
    EXPECT_EQ(call("list_summaries", {{"sessionIds", r.ids}}),
              CommandResult(std::unexpected("invalid args `sessionIds` for command `list_summaries`: " + r.error)));
  }
}

TEST_F(SummaryCommands, StartRefusals) {
  struct Case {
    Json args;
    std::string error;
  };
  // The id becomes part of a file name, so path parts, control characters, an empty id and
  // overlong ids are refused, and "%2e%2e" is refused without being decoded first. The last id
  // case pads the 28 characters of kId with 213 more to 241 in all, a length that is still too
  // long.
  const Case cases[] = {
      {start("../outside"), "Invalid session ID"},
      {start(""), "Invalid session ID"},
      {start("a\nb"), "Invalid session ID"},
      {start("."), "Invalid session ID"},
      {start("%2e%2e"), "Invalid session ID"},
      {start(std::string(1 << 20, 'a')), "Invalid session ID"},
      {start(kId + std::string(241 - kId.size(), 'a')), "Invalid session ID"},
      {{{"sessionId", kId}, {"durationSeconds", 1.5}},
       "invalid args `durationSeconds` for command `start_session_summary`: invalid type: floating point `1.5`, "
       "expected u32"},
      {{{"sessionId", kId}, {"durationSeconds", 1}, {"vendor", 3}},
       "invalid args `vendor` for command `start_session_summary`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto reply = call("start_session_summary", c.args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  // Written after the table, because a start also reads the settings: from here on even a valid id
  // fails, with the parse error of the settings file.
  write_file("home/.config/parlix/config.json", "{oops");
  const auto reply = call("start_session_summary", start(kId));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("line 1"), std::string::npos) << reply.error();
  EXPECT_EQ(call("list_summaries"), CommandResult(Json::array()));
  EXPECT_TRUE(app.activations().empty());
  // Where "../outside" would have ended up: sessions/../outside_summary.md is outside_summary.md
  // in the root.
  EXPECT_FALSE(fs::exists(root() / "outside_summary.md"));
}

// What is at <id>_summary.md and cannot be read as a summary of that session stays as it is.
TEST_F(SummaryCommands, AFileThatIsNoSummaryOfTheSessionIsNeverReplaced) {
  // Serialized below into a well-formed summary that belongs to a different session, so a check
  // that merely parses the file would wrongly accept it.
  summaries::Summary other;
  other.id = "sum-other";
  other.session_id = "2026-03-14_10-00-00_Other";
  // What a case puts at the summary path; the bytes member is used for Kind::bytes alone.
  enum class Kind { bytes, folder, dangling_link };
  const struct {
    const char* what;
    Kind kind;
    std::string bytes;
  } cases[] = {
      {"empty", Kind::bytes, ""},
      {"notes of the user", Kind::bytes, "# My own notes\n\nkeep me\n"},
      {"front matter without an id", Kind::bytes, "---\nstatus: completed\n---\n\nOverview\n"},
      {"not UTF-8", Kind::bytes, "---\nid: sum-1\nsession_id: \xff\n---\n"},
      {"another session's summary", Kind::bytes, summaries::serialize_summary_md(other)},
      {"a folder", Kind::folder, ""},
      {"a dangling link", Kind::dangling_link, ""},
  };
  const fs::path path = folder() / (kId + "_summary.md");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the file, folder or link of the previous case, as creating a folder or link over an
    // existing entry would fail. remove_all deletes a link itself and does not follow it.
    fs::remove_all(path);
    switch (c.kind) {
      case Kind::bytes: write_file("sessions/" + kId + "_summary.md", c.bytes); break;
      case Kind::folder: fs::create_directory(path); break;
      // The target does not exist, so a test that follows links would report the path as free. The
      // start has to notice the link itself.
      case Kind::dangling_link: fs::create_symlink(root() / "gone.md", path); break;
    }
    const auto reply = call("start_session_summary", start(kId));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(path.string() + " was not replaced: ")) << reply.error();
    switch (c.kind) {
      case Kind::bytes: EXPECT_EQ(read_file(path), c.bytes); break;
      // symlink_status looks at the entry without following it; with plain status a dangling link
      // would look like nothing there.
      case Kind::folder: EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))); break;
      case Kind::dangling_link: EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path))); break;
    }
  }
  EXPECT_EQ(call("list_summaries"), CommandResult(Json::array()));
  EXPECT_TRUE(app.activations().empty());

  // The session's own summary is replaced by the next one, as before.
  fs::remove_all(path);
  const auto first = call("start_session_summary", start(kId));
  ASSERT_TRUE(first) << first.error();
  const auto second = call("start_session_summary", start(kId));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(call("list_summaries")->size(), 1u);
  // The file holds the second job's id as soon as the start has replied, so replacing a job also
  // rewrites its file.
  EXPECT_NE(read_file(path).find(second->get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace parlix::app::commands

/*
 * Runs summary jobs from start to end against a fake HTTP server and checks the events,
 * notifications, files and requests they cause. The fixture wires a context of queue, app handle,
 * clock, transcript reader and backend builder; tests swap single parts of it. Most tests call
 * run_one, which works through one job on the calling thread, while the tests of the worker itself
 * spawn one and wait for "summary-finished". Server requests and app events pile up during a test,
 * so counts are taken before a step and compared after it.
 */
#include "jobs/summary_worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "jobs/session_rename.h"
#include "jobs/summary_file.h"
#include "jobs/summary_prompt.h"
#include "library/session_folder.h"
#include "library/settings_file.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/memory_credential_store.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"

namespace parlix::summaries {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;

// A session id is a time stamp and a title. A retitle swaps the title and keeps the stamp, giving
// "2025-03-07_14-05-09_Weekly sync".
constexpr std::string_view kSession = "2025-03-07_14-05-09_Gesprek";

// Builds the smallest chat completion body the tests need. Without usage the key is missing
// altogether, not zero.
std::string chat_reply(std::string_view content, bool with_usage = true) {
  json::Json body{{"choices", json::Json::array({json::Json{{"message", {{"content", content}}}}})}};
  if (with_usage) body["usage"] = {{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}};
  return json::dump(body);
}

// The context holds plain pointers and callbacks into the fixture, so it is declared last and
// destroyed first among these members. Tests that change a part for one case work on a copy.
class SummaryWorkerTest : public testing::SessionFolder {
 protected:
  void SetUp() override {
    SessionFolder::SetUp();
    queue = SummaryQueue::create(folder());
    context.app = &app;
    context.queue = queue;
    // Passed as a callback, not a value, so a change of the member reaches jobs that run later.
    context.language = [this] { return language; };
    context.clock = &clock;
    context.fetch_transcript = [this](std::string_view id) { return fetch_transcript_for_session(folder(), id); };
    // Ignores the vendor and model asked for: unless a test replaces this callback, jobs go to the
    // fake server as "groq" with model "m".
    context.build_config = [this](std::string_view, std::string_view) -> std::expected<SummaryChoice, std::string> {
      return SummaryChoice{"groq", SummaryBackend(transcription::VendorConfig{
                                       .api_key = "sk", .base_url = server.base_url() + "/v1", .model = "m"})};
    };
  }
  // Serves the replies in order and then repeats the last one, so a single 500 answers any number
  // of attempts. The list must hold at least one reply, because size() - 1 would wrap on an empty
  // one.
  void answer(std::vector<Reply> replies) {
    // Shared pointers keep the list and the position alive after this method returns, and copies
    // of the handler advance the same position.
    auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto next = std::make_shared<std::size_t>(0);
    server.on("POST", "/v1/chat/completions", [shared, next](const testing::RecordedRequest&) {
      Reply r = (*shared)[std::min(*next, shared->size() - 1)];
      ++*next;
      // Tells the client not to reuse the connection for its next request.
      r.headers.emplace_back("Connection", "close");
      return r;
    });
  }
  // The title source decides what a title in the reply does: "auto" lets the job rename the
  // session, "manual" keeps the name.
  void put_session(std::string_view title_source) {
    put(std::string(kSession) + ".md",
        fmt::format("---\nduration: 60\ntitle_source: {}\n---\n# Conversation\n\n**[00:00]** We met.\n", title_source));
  }
  std::string enqueue(std::optional<std::string> session, std::optional<std::string> extra = std::nullopt) {
    // The id comes from the clock, so each job needs a new time.
    clock.advance(1ms);
    return queue->enqueue(Summary::new_queued(clock, std::move(session), "T", 60, {"groq", ""}, "", std::move(extra)));
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : app.events()) names.push_back(e.name);
    return names;
  }

  FakeHttpServer server;
  std::string language = "en";
  platform::fake::FakeAppHandle app;
  std::shared_ptr<SummaryQueue> queue;
  SummaryWorkerContext context;
};

const std::string kReply =
    "TITLE: \"Weekly sync\"\nOVERVIEW:\nWe met.\nDECISIONS\n- Ship it\n1. Hire\nACTIONS\n* Send the notes\nplain line";

TEST_F(SummaryWorkerTest, WorkerSummarisesRetitlesAutoSessionAndReportsInOrder) {
  put_session("auto");
  answer({Reply::json(chat_reply(kReply))});
  const auto id = enqueue(std::string(kSession), "  focus on budget \n");
  auto worker = spawn_worker(context);
  // The job runs on the worker's thread, so the test has to wait for its last event before it
  // looks at the results.
  ASSERT_TRUE(app.wait_for_event("summary-finished"));
  worker.reset();

  const std::string renamed = "2025-03-07_14-05-09_Weekly sync";
  // The rename is announced between the two updates, so it comes before the job is reported as
  // complete.
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"summary-updated", "session-renamed", "summary-updated", "summary-finished"}));
  const auto events = app.events();
  EXPECT_EQ(events[0].payload["status"], "processing");
  EXPECT_EQ(events[1].payload, (json::Json{{"old_id", kSession}, {"id", renamed}}));
  EXPECT_EQ(events[2].payload["status"], "complete");
  // The closing event carries the bare job id, unlike the updates, which carry the job's fields.
  EXPECT_EQ(events[3].payload, json::Json(id));
  ASSERT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(app.notifications()[0].title, kSummaryDoneTitle);
  EXPECT_EQ(app.notifications()[0].body, kSummaryDoneBody);

  const auto job = *queue->get(id);
  EXPECT_EQ(job.session_id, renamed);
  EXPECT_EQ(job.source_kind, "live");
  EXPECT_EQ(job.overview, "We met.");
  EXPECT_EQ(job.decisions, (std::vector<std::string>{"Ship it", "Hire"}));
  EXPECT_EQ(job.action_items, (std::vector<std::string>{"Send the notes", "plain line"}));
  // The reply is also kept unparsed, with its title line and markers.
  EXPECT_EQ(job.raw_text, kReply);
  EXPECT_EQ(job.usage, (SummaryUsage{100, 20, 120}));
  EXPECT_TRUE(has(renamed + ".md"));
  // The summary file follows the session to its new name; a file left under the old one would be
  // loaded as a job at the next start.
  EXPECT_FALSE(has(std::string(kSession) + "_summary.md"));
  EXPECT_NE(get(renamed + "_summary.md").find("status: complete\n"), std::string::npos);
  EXPECT_NE(get(renamed + "_summary.md").find("session_id: " + renamed + "\n"), std::string::npos);

  const auto sent = json::Json::parse(server.requests_to("/v1/chat/completions").at(0).body);
  EXPECT_EQ(sent["max_tokens"], 2000);
  // The extra context was enqueued as "  focus on budget \n" and arrives trimmed, behind the
  // header for the chosen language.
  EXPECT_EQ(sent["messages"][0]["content"],
            build_prompt("en") + "\n\nAdditional focus requested by the user: focus on budget");
  // The front matter is cut off; the model gets the text after the closing marker.
  EXPECT_EQ(sent["messages"][1]["content"], "# Conversation\n\n**[00:00]** We met.\n");
}

TEST_F(SummaryWorkerTest, TheLanguageIsReadWhenEachJobRuns) {
  put_session("manual");
  answer({Reply::json(chat_reply("OVERVIEW\nDone."))});
  auto worker = spawn_worker(context);
  // The language chosen after the worker started (as in the first steps) asks the next summary.
  for (const std::string chosen : {"de", "fr"}) {
    SCOPED_TRACE(chosen);
    // Set before the job is enqueued, since the worker may pick the job up at once.
    language = chosen;
    // Events from the first round are still recorded, so the wait asks for one more than there are
    // now.
    const auto count = app.events_named("summary-finished").size();
    const auto id = enqueue(std::string(kSession), "Budget");
    ASSERT_TRUE(app.wait_for_event("summary-finished", count + 1));
    const auto requests = server.requests_to("/v1/chat/completions");
    const auto sent = json::Json::parse(requests.back().body);
    EXPECT_EQ(sent["messages"][0]["content"],
              fmt::format("{}\n\n{}: Budget", build_prompt(chosen), extra_context_header(chosen)));
    EXPECT_EQ(queue->get(id)->status, SummaryStatus::complete);
  }
}

TEST_F(SummaryWorkerTest, RetitleTakesTheSessionsUpgradeJobsAlong) {
  put_session("auto");
  put(std::string(kSession) + ".mp3", "mp3");
  auto upgrades = upgrades::UpgradeQueue::create(folder(), clock);
  const auto upgrade = upgrades->enqueue(upgrades::Upgrade::new_queued(
      clock, std::string(kSession), (folder() / (std::string(kSession) + ".mp3")).string(), "m", "r", 60, {}));
  // With an upgrade queue in the context, a retitle also has to move that session's upgrade jobs.
  // Left out, as in the other tests, the upgrades are not touched.
  context.upgrades = upgrades;
  answer({Reply::json(chat_reply(kReply))});
  const auto id = enqueue(std::string(kSession));
  run_one(context, id);

  const std::string renamed = "2025-03-07_14-05-09_Weekly sync";
  EXPECT_EQ(queue->get(id)->session_id, renamed);
  EXPECT_EQ(upgrades->get(upgrade)->session_id, renamed);
  // The audio path is stored in the job as text, so it has to be rewritten when the file is
  // renamed, or it would point to nothing.
  EXPECT_EQ(upgrades->get(upgrade)->source_audio_path, (folder() / (renamed + ".mp3")).string());
  EXPECT_TRUE(has(renamed + ".mp3"));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"summary-updated", "session-renamed", "upgrade-updated",
                                                     "summary-updated", "summary-finished"}));
  EXPECT_EQ(app.events_named("upgrade-updated")[0].payload["session_id"], renamed);
}

TEST_F(SummaryWorkerTest, ASessionRenamedBeforeItsTextIsReadIsReadUnderItsNewId) {
  put_session("manual");
  answer({Reply::json(chat_reply("OVERVIEW\nDone."))});
  const auto id = enqueue(std::string(kSession));
  const std::string renamed = "2025-03-07_14-05-09_Budget";
  // The user's rename lands between the job's start and the read of its text.
  bool first = true;
  // The first call renames the session and then reads under the old id, where the transcript no
  // longer is. The job can complete only if the session id is taken from the queue again and the
  // read repeated. Capturing locals by reference works because run_one returns before they go
  // away.
  context.fetch_transcript = [&](std::string_view session) {
    if (first) {
      first = false;
      EXPECT_EQ(session, kSession);
      EXPECT_TRUE(jobs::rename_session({queue, nullptr}, folder(), kSession, "Budget", "manual"));
    }
    return fetch_transcript_for_session(folder(), session);
  };
  run_one(context, id);
  const auto job = *queue->get(id);
  EXPECT_EQ(job.status, SummaryStatus::complete) << job.error_message.value_or("");
  EXPECT_EQ(job.session_id, renamed);
  EXPECT_NE(get(renamed + "_summary.md").find("status: complete\n"), std::string::npos);
  EXPECT_FALSE(has(std::string(kSession) + "_summary.md"));
}

TEST_F(SummaryWorkerTest, AfterARestartLeftoverJobsRunOldestFirst) {
  for (const char* session : {"2025-03-07_10-00-00_A", "2025-03-07_11-00-00_B"}) {
    put(std::string(session) + ".md", "---\ntitle_source: manual\n---\nText\n");
  }
  // The file names and the queue times disagree: A's session is earlier, but B was queued at 09:00
  // and A at 10:00:01. B has to run first, so the queue time decides.
  put("2025-03-07_10-00-00_A_summary.md",
      "---\nid: sum-a\nsession_id: 2025-03-07_10-00-00_A\nstatus: processing\nqueued_at: 2025-03-07T10:00:01.000Z\n"
      "started_at: 2025-03-07T10:00:02.000Z\nvendor: groq\nmodel: \n---\n\n");
  put("2025-03-07_11-00-00_B_summary.md",
      "---\nid: sum-b\nsession_id: 2025-03-07_11-00-00_B\nstatus: queued\nqueued_at: 2025-03-07T09:00:00.000Z\n"
      "vendor: groq\nmodel: \n---\n\n");
  answer({Reply::json(chat_reply("OVERVIEW\nDone."))});
  // The files were written after the fixture's queue was created, so a new queue has to load them,
  // and the context must point to that same queue.
  context.queue = queue = SummaryQueue::create(folder());
  EXPECT_EQ(queue->get("sum-a")->status, SummaryStatus::queued);
  auto worker = spawn_worker(context);
  ASSERT_TRUE(app.wait_for_event("summary-finished", 2));
  worker.reset();
  const auto finished = app.events_named("summary-finished");
  EXPECT_EQ(finished[0].payload, "sum-b");
  EXPECT_EQ(finished[1].payload, "sum-a");
  // Read back through a new queue, so the results must have reached the files and not just memory.
  const auto reloaded = SummaryQueue::create(folder());
  for (const char* id : {"sum-a", "sum-b"}) {
    EXPECT_EQ(reloaded->get(id)->status, SummaryStatus::complete) << id;
    EXPECT_EQ(reloaded->get(id)->overview, "Done.");
  }
}

TEST_F(SummaryWorkerTest, ManualTitleIsKeptAndUsageWithoutCountsStays) {
  put_session("manual");
  answer({Reply::json(chat_reply(kReply, false))});
  const auto id = enqueue(std::string(kSession));
  // Puts a count into the job before it runs. The reply brings no usage, and the old value must
  // stay rather than be cleared.
  queue->update(id, [](Summary& j) { j.usage.prompt_tokens = 7; });
  run_one(context, id);
  // No "session-renamed" appears although the reply holds a title, because the session's title was
  // set by hand.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"summary-updated", "summary-updated", "summary-finished"}));
  EXPECT_EQ(queue->get(id)->session_id, std::string(kSession));
  EXPECT_EQ(queue->get(id)->usage.prompt_tokens, 7u);
  EXPECT_TRUE(has(std::string(kSession) + "_summary.md"));
}

// A relay switched on before its token could be stored (an accepted offer) leaves the summaries
// with the user's own chat endpoint; once the token is there the relay serves. Both orders: the
// switch first and the token after, and the token first and the switch after.
TEST_F(SummaryWorkerTest, TheRelayServesOnlyWithItsTokenInEitherOrder) {
  testing::ScopedHosts hosts(server.base_url());
  // While the hosts point to the fake server, the relay's base URL starts with the server's own.
  // Cutting that prefix leaves the path to register, so this must come after the redirection
  // above.
  const std::string relay_path = transcription::relay_base_url().substr(server.base_url().size()) + "/chat/completions";
  server.on("POST", relay_path, Reply::json(chat_reply(kReply)));
  answer({Reply::json(chat_reply(kReply))});
  put_session("manual");
  std::size_t finished = 0;
  struct Step {
    bool use_relay;
    bool token;
    bool via_relay;
  };
  // Each step gives the relay switch, the token, and whether the relay should serve. The second
  // order ends by taking the token away, which sends the summaries back to the user's own endpoint
  // although the switch stays on.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } orders[] = {
      {"switch before token", {{true, false, false}, {true, true, true}}},
      {"token before switch", {{false, true, false}, {true, true, true}, {true, false, false}}},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
    const settings::SettingsFile file(config_dir(), store);
    // The callback refers to the settings file of this round. Each step ends its worker before the
    // file goes out of scope, and the next round installs a new callback.
    context.build_config = [&file](std::string_view vendor, std::string_view model) {
      return build_summary_llm_config(file, vendor, model);
    };
    for (const auto& step : order.steps) {
      settings::Settings s;
      s.use_relay = step.use_relay;
      s.custom_llm_url = server.base_url() + "/v1";
      ASSERT_TRUE(file.save_settings(s));
      ASSERT_TRUE(file.credentials().store_key("aig_token", step.token ? "gw-token" : ""));
      // Both counts are taken, because the step must show one new request on the expected route
      // and none on the other.
      const auto before_own = server.requests_to("/v1/chat/completions").size();
      const auto before_relay = server.requests_to(relay_path).size();
      clock.advance(1ms);
      const auto id =
          queue->enqueue(Summary::new_queued(clock, std::string(kSession), "T", 60, {"custom", ""}, "", {}));
      auto worker = spawn_worker(context);
      // The app handle lives through all steps, so the expected number of finished jobs grows by
      // one each time.
      ASSERT_TRUE(app.wait_for_event("summary-finished", ++finished, 60s)) << "the summary did not finish in 60 s";
      worker.reset();
      const auto job = *queue->get(id);
      EXPECT_EQ(job.status, SummaryStatus::complete) << job.error_message.value_or("");
      const auto relayed = server.requests_to(relay_path);
      EXPECT_EQ(relayed.size() - before_relay, step.via_relay ? 1u : 0u);
      EXPECT_EQ(server.requests_to("/v1/chat/completions").size() - before_own, step.via_relay ? 0u : 1u);
      if (step.via_relay) {
        // The relay's token travels in a header of its own, not in the usual authorization header.
        EXPECT_EQ(relayed.back().header("cf-aig-authorization"), "Bearer gw-token");
      }
    }
  }
}

// A job records the vendor and model that wrote its summary: a chat vendor that stands in for
// Vertex AI (no Google Cloud project) is named with its model; a vendor asked for keeps the
// record as asked.
TEST_F(SummaryWorkerTest, TheJobRecordsTheVendorThatServedIt) {
  testing::ScopedHosts hosts(server.base_url());
  // The vendors share one fake server and differ in their path, so the route that was hit tells
  // which vendor was called.
  const std::string groq = "/openai/v1/chat/completions", openai = "/v1/chat/completions",
                    gemini = "/v1beta/openai/chat/completions";
  for (const auto& route : {groq, openai, gemini}) server.on("POST", route, Reply::json(chat_reply(kReply)));
  put_session("manual");
  struct Case {
    const char* name;
    SummaryVendor asked;
    std::vector<const char*> keys;
    std::string route;  // empty: no request
    SummaryVendor recorded;
  };
  // In the first case OpenAI's key is stored before Groq's, yet Groq serves: the vendors have a
  // fixed rank, and storage order does not count. With neither project nor key the job fails and
  // keeps the vendor it was asked for.
  const Case cases[] = {
      {"Vertex AI without a project, Groq first",
       {"vertex", "gemini-x"},
       {"openai", "groq"},
       groq,
       {"groq", "llama-3.3-70b-versatile"}},
      {"Vertex AI without a project, OpenAI alone", {"vertex", ""}, {"openai"}, openai, {"openai", "gpt-4o-mini"}},
      {"Vertex AI without a project, Gemini alone",
       {"vertex", "gemini-x"},
       {"gemini"},
       gemini,
       {"gemini", "gemini-2.5-flash"}},
      {"a chat vendor asked for", {"openai", "m"}, {"openai", "groq"}, openai, {"openai", "m"}},
      {"a chat vendor with its default model", {"groq", ""}, {"groq"}, groq, {"groq", ""}},
      {"Vertex AI without a project or a key", {"vertex", "gemini-x"}, {}, "", {"vertex", "gemini-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
    const settings::SettingsFile file(config_dir(), store);
    ASSERT_TRUE(file.save_settings(settings::Settings{}));
    // Each key holds its vendor's name, so the authorization header checked below shows whose key
    // was sent.
    for (const char* key : c.keys) ASSERT_TRUE(file.credentials().store_key(key, std::string("key-") + key));
    context.build_config = [&file](std::string_view vendor, std::string_view model) {
      return build_summary_llm_config(file, vendor, model);
    };
    const std::size_t before = c.route.empty() ? 0 : server.requests_to(c.route).size();
    clock.advance(1ms);
    const auto id = queue->enqueue(Summary::new_queued(clock, std::string(kSession), "T", 60, c.asked, "", {}));
    run_one(context, id);
    const auto job = *queue->get(id);
    EXPECT_EQ(job.status, c.route.empty() ? SummaryStatus::failed : SummaryStatus::complete)
        << job.error_message.value_or("");
    if (!c.route.empty()) {
      const auto sent = server.requests_to(c.route);
      ASSERT_EQ(sent.size(), before + 1);
      // A fallback must send the key of the vendor that stands in, for example "key-groq" for a
      // job that asked for "vertex".
      EXPECT_EQ(sent.back().header("authorization"), "Bearer key-" + c.recorded.vendor);
      // A job asked for with an empty model keeps it empty in its record, while the request
      // carries the vendor's default.
      EXPECT_EQ(json::Json::parse(sent.back().body)["model"],
                c.recorded.model.empty() ? "llama-3.3-70b-versatile" : c.recorded.model);
    }
    EXPECT_EQ(job.vendor.vendor, c.recorded.vendor);
    EXPECT_EQ(job.vendor.model, c.recorded.model);
    const std::string lines = fmt::format("vendor: {}\nmodel: {}\n", c.recorded.vendor, c.recorded.model);
    EXPECT_NE(get(summary_file_name(job)).find(lines), std::string::npos) << get(summary_file_name(job));
    ASSERT_TRUE(queue->remove(id));
  }
}

TEST_F(SummaryWorkerTest, JobsWithoutUsableSourceOrConfigFailWithoutFinishing) {
  struct Case {
    const char* name;
    std::optional<std::string> session;
    std::optional<SourceText> source;
    std::optional<std::string> config_error;
    const char* code;
    const char* message;
  };
  // In the first three cases the configuration would fail too, with "unused". Their codes are
  // still "no_transcript" and "empty", so the source is checked before the configuration.
  const std::vector<Case> cases = {
      {"no session", std::nullopt, SourceText{"x", "live"}, std::nullopt, "no_transcript",
       "Source session has no transcript yet"},
      {"no text", "s", std::nullopt, std::nullopt, "no_transcript", "Source session has no transcript yet"},
      {"blank", "s", SourceText{" \n ", "live"}, std::nullopt, "empty", "Transcript is empty"},
      {"config", "s", SourceText{"text", "premium"}, "No Groq API key", "config", "LLM config: No Groq API key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeAppHandle local_app;
    // A copy, so that the callbacks of one case don't stay in the fixture's context.
    SummaryWorkerContext ctx = context;
    ctx.app = &local_app;
    ctx.fetch_transcript = [&](std::string_view) { return c.source; };
    ctx.build_config = [&](std::string_view, std::string_view) -> std::expected<SummaryChoice, std::string> {
      return std::unexpected(c.config_error.value_or("unused"));
    };
    const auto id = enqueue(c.session);
    run_one(ctx, id);
    const auto job = *queue->get(id);
    EXPECT_EQ(job.status, SummaryStatus::failed);
    EXPECT_EQ(job.error_code, c.code);
    EXPECT_EQ(job.error_message, c.message);
    EXPECT_TRUE(job.started_at && job.completed_at);
    const auto events = local_app.events();
    // One update for "processing" and one for "failed". A job that fails before its request sends
    // no "summary-finished", unlike one whose request fails.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload["status"], "failed");
    EXPECT_TRUE(local_app.notifications().empty());
    EXPECT_NE(get(summary_file_name(job)).find("status: failed\n"), std::string::npos);
  }
  EXPECT_TRUE(server.requests_to("/v1/chat/completions").empty());
}

TEST_F(SummaryWorkerTest, TransientFailuresAreRetriedWithBackoff) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t requests;
    std::vector<std::chrono::nanoseconds> sleeps;
    SummaryStatus status;
  };
  // The pause doubles from 800 ms to 1600 ms, and three attempts are the limit: three times 500
  // gives two pauses, with none after the last attempt. A 401 ends the job on the first attempt.
  const std::vector<Case> cases = {
      {"503 then ok",
       {Reply::text("busy", 503), Reply::json(chat_reply("Just text"))},
       2,
       {800ms},
       SummaryStatus::complete},
      {"401 is terminal", {Reply::text("bad key", 401)}, 1, {}, SummaryStatus::failed},
      {"three 500s", {Reply::text("oops", 500)}, 3, {800ms, 1600ms}, SummaryStatus::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_session("manual");
    const auto before = server.requests_to("/v1/chat/completions").size();
    answer(c.replies);
    // A clock of its own for each case keeps the recorded pauses apart.
    testing::FakeClock local_clock;
    platform::fake::FakeAppHandle local_app;
    SummaryWorkerContext ctx = context;
    ctx.clock = &local_clock;
    ctx.app = &local_app;
    const auto id = enqueue(std::string(kSession));
    run_one(ctx, id);
    EXPECT_EQ(server.requests_to("/v1/chat/completions").size() - before, c.requests);
    EXPECT_EQ(local_clock.sleeps(), c.sleeps);
    const auto job = *queue->get(id);
    EXPECT_EQ(job.status, c.status);
    // Sent for failed requests as well, so the event means that the work has ended, not that it
    // succeeded; the notification is kept for success.
    EXPECT_EQ(local_app.events_named("summary-finished").size(), 1u);
    if (c.status == SummaryStatus::failed) {
      EXPECT_EQ(job.error_code, "llm");
      EXPECT_TRUE(job.error_message->starts_with("LLM API error ")) << *job.error_message;
      EXPECT_TRUE(local_app.notifications().empty());
    } else {
      // The reply has no headings, so its whole text becomes the overview.
      EXPECT_EQ(job.overview, "Just text");
    }
  }
}

// The shutdown cuts a summary off in its request or in its retries: the job is not at
// fault, so it is saved as queued again, nothing is announced, and the next start does it.
TEST_F(SummaryWorkerTest, AJobCutOffByTheShutdownIsQueuedAgainUnannounced) {
  struct Case {
    const char* when;
    std::vector<Reply> replies;  // the last one never comes: the stop comes first
  };
  Reply silent = Reply::json(chat_reply("late"));
  // Far longer than the test may take, so run_one can return in time only by giving up on the
  // request.
  silent.delay = 10min;
  const std::vector<Case> cases = {
      {"in the request", {silent}},
      {"after a failed attempt", {Reply::text("busy", 503), silent}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    put_session("manual");
    answer(c.replies);
    const auto before = server.requests_to("/v1/chat/completions").size();
    platform::fake::FakeAppHandle local_app;
    SummaryWorkerContext ctx = context;
    ctx.app = &local_app;
    const auto id = enqueue(std::string(kSession));
    std::stop_source shutdown;
    // run_one blocks this thread, so the stop has to come from another. It waits for the first
    // request to arrive, so that the job is really under way. In the second case that request is
    // answered with 503, and the stop falls into the pause or the next attempt.
    std::thread stopper([&] {
      EXPECT_TRUE(server.wait_for_requests(before + 1, 20s));
      shutdown.request_stop();
    });
    run_one(ctx, id, shutdown.get_token());
    stopper.join();
    const auto job = *queue->get(id);
    EXPECT_EQ(job.status, SummaryStatus::queued);
    // The start stamp is cleared along with the status, leaving the job as if it had not been
    // started.
    EXPECT_FALSE(job.started_at);
    EXPECT_FALSE(job.error_message);
    EXPECT_NE(get(summary_file_name(job)).find("status: queued\n"), std::string::npos);
    EXPECT_TRUE(local_app.events_named("summary-finished").empty());
    EXPECT_TRUE(local_app.notifications().empty());

    // The same job is run again without a stop token and completes, which shows that the cut-off
    // left nothing behind that blocks it.
    answer({Reply::json(chat_reply(kReply))});
    run_one(ctx, id);
    EXPECT_EQ(queue->get(id)->status, SummaryStatus::complete);
    queue->remove(id);
  }
}

TEST_F(SummaryWorkerTest, VertexRateLimitIsRetriedAndGeminiCountsAreKept) {
  put_session("manual");
  // The path is the relay's "/gw" prefix followed by project, region and model, so a wrong value
  // in any of them misses the handler.
  const std::string path =
      "/gw/v1/projects/ondrel-prod/locations/global/publishers/google/models/gemini-3.1-pro-preview:generateContent";
  auto calls = std::make_shared<int>(0);
  server.on("POST", path, [calls](const testing::RecordedRequest&) {
    // The first call gets the rate limit and later ones the answer, so success needs exactly one
    // retry.
    Reply r = ++*calls == 1 ? Reply::json(R"({"error":{"code":429,"message":"quota"}})", 429)
                            : Reply::json(R"({"candidates":[{"content":{"parts":[{"text":"OVERVIEW\nFine."}]}}],)"
                                          R"("usageMetadata":{"promptTokenCount":5,"totalTokenCount":9}})");
    r.headers.emplace_back("Connection", "close");
    return r;
  });
  testing::ScopedHosts hosts{server.base_url()};
  context.build_config = [this](std::string_view, std::string_view) -> std::expected<SummaryChoice, std::string> {
    return SummaryChoice{"vertex",
                         SummaryBackend(vertex::VertexConfig::relay("ondrel-prod", "global", "gemini-3.1-pro-preview",
                                                                    server.base_url() + "/gw", "relay-tok"))};
  };
  const auto id = enqueue(std::string(kSession));
  run_one(context, id);
  const auto job = *queue->get(id);
  EXPECT_EQ(job.status, SummaryStatus::complete) << job.error_message.value_or("");
  EXPECT_EQ(job.overview, "Fine.");
  // The answer gives no output count. It stays unset instead of being worked out as 9 - 5 = 4.
  EXPECT_EQ(job.usage, (SummaryUsage{5, std::nullopt, 9}));
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{800ms});
}

// Deleted with its session (or on its own) while it runs: nothing is written, and its end is
// not announced as if it had finished.
TEST_F(SummaryWorkerTest, JobDeletedWhileRunningIsNotBroughtBackNorAnnounced) {
  put_session("auto");
  const auto id = enqueue(std::string(kSession));
  // The removal happens while the request is open, after the job was announced as processing and
  // before its reply is read.
  server.on("POST", "/v1/chat/completions", [&](const testing::RecordedRequest&) {
    queue->remove(id);
    Reply r = Reply::json(chat_reply(kReply));
    r.headers.emplace_back("Connection", "close");
    return r;
  });
  run_one(context, id);
  EXPECT_FALSE(queue->get(id).has_value());
  EXPECT_FALSE(has(std::string(kSession) + "_summary.md"));
  // The reply holds a title and the session allows a retitle, but the transcript must keep its
  // name once the job is gone.
  EXPECT_TRUE(has(std::string(kSession) + ".md"));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"summary-updated"}));
  EXPECT_TRUE(app.notifications().empty());
}

TEST_F(SummaryWorkerTest, SourceIsTheUpgradeDocumentElseTheTranscriptBody) {
  // A blank line before the front matter does not stop it from being recognised and removed.
  put(std::string(kSession) + ".md", "\n---\ntitle_source: auto\n---\nLive text\n");
  EXPECT_EQ(fetch_transcript_for_session(folder(), kSession)->text, "Live text\n");
  EXPECT_EQ(fetch_transcript_for_session(folder(), kSession)->kind, "live");
  // An upgrade document with a blank body is passed over, so the live text still serves; with real
  // text in it, the same file wins.
  put(std::string(kSession) + "_upgrade.md", "---\nstatus: complete\n---\n  \n");
  EXPECT_EQ(fetch_transcript_for_session(folder(), kSession)->kind, "live");
  put(std::string(kSession) + "_upgrade.md", "---\nstatus: complete\n---\nBetter text\n");
  EXPECT_EQ(fetch_transcript_for_session(folder(), kSession)->kind, "premium");
  // Front matter with nothing after it counts as no transcript, just like a missing file.
  put("only_front.md", "---\ntitle_source: auto\n---\n\n");
  EXPECT_FALSE(fetch_transcript_for_session(folder(), "only_front").has_value());
  EXPECT_FALSE(fetch_transcript_for_session(folder(), "missing").has_value());
  // Without a closing marker there is no front matter to remove, so the whole file is the text.
  put("open.md", "---\nno closing marker\n");
  EXPECT_EQ(fetch_transcript_for_session(folder(), "open")->text, "---\nno closing marker\n");
}

}  // namespace
}  // namespace parlix::summaries

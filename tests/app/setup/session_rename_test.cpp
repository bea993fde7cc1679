// A session renamed while its jobs run, through the command dispatcher of the set-up
// application (platform fakes, the relay on a fake server on 127.0.0.1): by the user and by the
// summary's title, before the upgrade starts and while it streams. The files on disk, the
// library and the job lists must show one session under its new id.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/setup/setup_step.h"
#include "base/task_pool.h"
#include "desktopless_surface.h"
#include "jobs/upgrade_start.h"
#include "library/credentials.h"
#include "library/settings_file.h"
#include "speech/vendor_config.h"
#include "speech/vertex_protocol.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"
#include "support/temp_home.h"

namespace parlix::app::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;

constexpr std::string_view kModel = "gemini-2.5-pro";
// An id is a time stamp, an underscore and the title. A rename keeps the stamp and swaps the
// title, so kSession given the title "Begroting" must become kRenamed. The stamps of kFirst and
// kSession differ, so the two ids stay distinct even when both sessions end up with the same
// title.
constexpr std::string_view kFirst = "2025-03-07_09-00-00_Eerste";
constexpr std::string_view kSession = "2025-03-07_14-05-09_Gesprek";
constexpr std::string_view kRenamed = "2025-03-07_14-05-09_Begroting";
constexpr std::string_view kUpgraded = "**Spreker 1:** Welkom.";

// Builds one server-sent event with the text at candidates[0].content.parts[0].text. The blank
// line at its end is what closes an event in that format.
std::string text_event(std::string_view text) {
  return "data: " +
         json::dump(json::Json{
             {"candidates",
              json::Json::array({json::Json{{"content", {{"parts", json::Json::array({{{"text", text}}})}}}}})}}) +
         "\n\n";
}

enum class Renamer { user, summary_title };
enum class When { before_the_upgrade_starts, while_it_streams };

class SessionJobsApp : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    const std::string base = server_.base_url();
    const auto vertex = vertex::VertexConfig::relay("ondrel-prod", "europe-west4", std::string(kModel),
                                                    transcription::relay_route("google-vertex-ai"), "token");
    const std::string stream = vertex::request_url(vertex, vertex::Method::stream_generate, "");
    // Cuts the base URL off the front and the query off the end. With a base of 22 characters and
    // the '?' at position 90, the path is the 68 characters from position 22 on.
    stream_path_ = stream.substr(base.size(), stream.find('?') - base.size());
    server_.on("POST", stream_path_, [this](const testing::RecordedRequest&) {
      // Counted on arrival, while the reply is still held by the gate. A test that sees the count
      // reach 1 therefore knows a job is in the middle of its request and stays there until it
      // opens the gate.
      ++streams_arrived_;
      Reply reply = Reply::stream({text_event(kUpgraded)});
      // Each test has its own server here, and a connection the shared client keeps alive would
      // slow down its stop.
      reply.headers.emplace_back("Connection", "close");
      reply.gate = gate_;
      return reply;
    });
    // The reply carries both things the tests look for: the title that renames the session, and
    // the overview text that must come back in the job.
    Reply summary_reply = Reply::json(json::dump(json::Json{
        {"candidates",
         json::Json::array({json::Json{
             {"content",
              {{"parts", json::Json::array({{{"text", "TITLE: Begroting\nOVERVIEW\nDe begroting."}}})}}}}})}}));
    summary_reply.headers.emplace_back("Connection", "close");
    summary_path_ = vertex::request_url(vertex, vertex::Method::generate, "").substr(base.size());
    // The reply is captured by value because the handler runs long after SetUp has returned; each
    // request then changes its own copy.
    server_.on("POST", summary_path_, [this, summary_reply](const testing::RecordedRequest&) {
      ++summaries_arrived_;
      Reply reply = summary_reply;
      // Read per request, so a summary can pass at once while an upgrade is held. That is how a
      // summary's title renames a session in mid-upgrade.
      if (hold_summaries_) reply.gate = summary_gate_;
      return reply;
    });

    settings::Settings s;
    s.use_relay = true;
    s.auto_start_defaulted = true;
    s.upgrade_model = kModel;
    s.upgrade_region = "europe-west4";
    s.storage_path = folder().string();
    // Settings, key and session files must be on disk before run_setup, so that the app starts
    // with the relay on and finds both sessions in the test's folder.
    ASSERT_TRUE(settings::SettingsFile(config_dir(), platform_.credentials).save_settings(s));
    ASSERT_TRUE(credentials::Credentials(platform_.credentials, config_dir()).store_key(credentials::aig_token, "t"));
    fs::create_directories(folder());
    for (const auto id : {kFirst, kSession}) {
      // Both sessions start with an automatic title. The tests expect a summary's title to replace
      // such a title, but not one the user has given.
      write_file(fs::path("sessions") / (std::string(id) + ".md"),
                 "---\nduration: 60\ntitle_source: auto\n---\n# Gesprek\n\n**[00:00]** Welkom bij het overleg.\n\n");
      write_file(fs::path("sessions") / (std::string(id) + ".mp3"), "mp3 bytes");
    }
    // Registered before the app starts, so no early event is missed. The lock is needed because
    // the app's workers emit while the test thread counts.
    for (const char* name : {"upgrade-finished", "summary-finished", "session-renamed"})
      emitter_.listen(name, [this](const Event& e) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(e.name);
      });
    running_ = run_setup({.platform = platform_,
                          .config_dir = config_dir(),
                          .run_folders = root() / "runs",
                          .emitter = emitter_,
                          .main_thread = main_thread_,
                          .dispatcher = dispatcher_,
                          .shell = surface_});
  }
  // The order matters. A test that stopped early may leave replies held, so both gates open before
  // the app is ended, and its workers are not left waiting for an answer. The app goes before the
  // temporary home that holds its files.
  void TearDown() override {
    gate_->open();
    summary_gate_->open();
    running_.reset();
    TempHome::TearDown();
  }

  fs::path folder() const { return root() / "sessions"; }

  CommandResult call(const std::string& name, json::Json args = json::Json::object()) {
    return call_command(dispatcher_, name, std::move(args), 10s);
  }
  // Events are not cleared during a test, so this is a total since the start: a test that expects
  // a second job to end waits for 2, not for one more.
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(events_, name));
  }
  std::size_t streams() const { return streams_arrived_; }
  // Both the session id and the audio file's name come from the given id, so after a rename the
  // caller has to pass the new one.
  CommandResult upgrade(std::string_view id) {
    return call("start_session_upgrade",
                {{"sessionId", id}, {"audioFile", std::string(id) + ".mp3"}, {"durationSeconds", 60}});
  }
  // Two routes to the same new id. The user's command answers with it directly; the summary's
  // title takes effect inside a background job, so that route waits for the job to finish.
  void rename(Renamer renamer) {
    if (renamer == Renamer::user) {
      const auto renamed = call("rename_session", {{"id", kSession}, {"newTitle", "Begroting"}});
      ASSERT_TRUE(renamed) << renamed.error();
      EXPECT_EQ(*renamed, (json::Json{{"id", kRenamed}}));
      return;
    }
    const auto summary = call("start_session_summary", {{"sessionId", kSession}, {"durationSeconds", 60}});
    ASSERT_TRUE(summary) << summary.error();
    ASSERT_TRUE(eventually([&] { return count("summary-finished") == 1; }));
    // Checked without waiting: the rename has to be announced by the time the summary reports its
    // end.
    EXPECT_EQ(count("session-renamed"), 1u);
  }
  // Directory order is unspecified, hence the sort. Every entry is listed, so a file left under an
  // old id or a stray temporary file makes the comparison fail.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  // What the server's handlers use, made before the server and gone after it.
  std::shared_ptr<testing::ReplyGate> gate_ = std::make_shared<testing::ReplyGate>();
  std::string stream_path_;
  std::shared_ptr<testing::ReplyGate> summary_gate_ = std::make_shared<testing::ReplyGate>();
  std::atomic<bool> hold_summaries_ = false;
  std::atomic<std::size_t> streams_arrived_ = 0;
  std::atomic<std::size_t> summaries_arrived_ = 0;
  std::string summary_path_;
  testing::FakeHttpServer server_;
  // Needs the server's address, so it has to be declared after server_.
  testing::ScopedHosts hosts_{server_.base_url()};
  platform::Platform platform_ = platform::make_fake_platform();
  // What the emitter's listeners write: made before the threads that emit and gone after them.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  EventEmitter emitter_;
  OwnThreadQueue main_thread_;
  TaskPool pool_{2};
  CommandDispatcher dispatcher_{pool_};
  DesktoplessSurface surface_;
  // Declared last and so destroyed first: the app was given references to the emitter, queue,
  // dispatcher and surface above.
  std::unique_ptr<RunningApp> running_;
};

class SessionRenameDuringJobs : public SessionJobsApp,
                                public ::testing::WithParamInterface<std::tuple<Renamer, When>> {};

TEST_P(SessionRenameDuringJobs, TheUpgradeAndTheSummaryStayWithTheRenamedSession) {
  const auto [renamer, when] = GetParam();
  if (when == When::before_the_upgrade_starts) {
    // The worker is busy with another session's upgrade, so this one waits in the queue.
    ASSERT_TRUE(upgrade(kFirst));
    // Without this wait the rename could come before the first upgrade holds the worker, and the
    // second might not be queued at all.
    ASSERT_TRUE(eventually([&] { return streams() == 1; }));
    ASSERT_TRUE(upgrade(kSession));
  } else {
    ASSERT_TRUE(upgrade(kSession));
    ASSERT_TRUE(eventually([&] { return streams() == 1; }));
  }
  rename(renamer);
  // Opened only after the rename, so the job was started under the old id and has to write its
  // result under the new one. Both upgrades share this gate.
  gate_->open();
  const std::size_t upgrades = when == When::before_the_upgrade_starts ? 2 : 1;
  ASSERT_TRUE(eventually([&] { return count("upgrade-finished") == upgrades; }));

  const std::string renamed(kRenamed);
  // Five files are there in every case. A rename by summary adds its file and a queued start adds
  // the first session's upgrade, so the fullest case has seven.
  std::vector<std::string> expected{renamed + ".md", renamed + ".mp3", renamed + "_upgrade.md",
                                    std::string(kFirst) + ".md", std::string(kFirst) + ".mp3"};
  if (renamer == Renamer::summary_title) expected.push_back(renamed + "_summary.md");
  if (when == When::before_the_upgrade_starts) expected.push_back(std::string(kFirst) + "_upgrade.md");
  std::ranges::sort(expected);
  EXPECT_EQ(listing(), expected);
  EXPECT_NE(read_file(folder() / (renamed + "_upgrade.md")).find(kUpgraded), std::string::npos);
  // A finished upgrade leaves its list, whereas a finished summary stays in its own list as
  // complete, as checked below.
  EXPECT_EQ(call("list_upgrades"), CommandResult(json::Json::array()));

  const auto sessions = call("get_sessions");
  ASSERT_TRUE(sessions) << sessions.error();
  std::vector<std::string> ids;
  for (const auto& session : *sessions) ids.push_back(session["id"]);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(kFirst), renamed}));
  const auto detail = call("get_session_detail", {{"id", renamed}});
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_NE((*detail)["premium_text"].get<std::string>().find(kUpgraded), std::string::npos);

  const auto summaries = call("list_summaries");
  ASSERT_TRUE(summaries);
  EXPECT_EQ(summaries->size(), renamer == Renamer::summary_title ? 1u : 0u);
  for (const auto& job : *summaries) {
    EXPECT_EQ(job["session_id"], renamed);
    EXPECT_EQ(job["status"], "complete");
    // The id inside the file must follow too, not just the file's name. The line break in the
    // search makes it match the whole id.
    EXPECT_NE(read_file(folder() / (renamed + "_summary.md")).find("session_id: " + renamed + "\n"), std::string::npos);
  }
}

TEST_F(SessionJobsApp, AQueuedSummaryFollowsTheUsersRenameAndIsDeletedForGood) {
  // The worker is busy with another session's summary, so this one waits in the queue.
  hold_summaries_ = true;
  ASSERT_TRUE(call("start_session_summary", {{"sessionId", kFirst}, {"durationSeconds", 60}}));
  ASSERT_TRUE(eventually([&] { return summaries_arrived_ == 1; }));
  const auto queued = call("start_session_summary", {{"sessionId", kSession}, {"durationSeconds", 60}});
  ASSERT_TRUE(queued);
  ASSERT_TRUE(call("rename_session", {{"id", kSession}, {"newTitle", "Begroting"}}));
  const std::string renamed(kRenamed);
  // Asked while the gate is still closed: the waiting job and its file must already carry the new
  // id before the job runs.
  EXPECT_EQ((*call("get_summary", {{"id", *queued}}))["session_id"], renamed);
  EXPECT_TRUE(fs::exists(folder() / (renamed + "_summary.md")));
  summary_gate_->open();
  ASSERT_TRUE(eventually([&] { return count("summary-finished") == 2; }));

  const auto job = *call("get_summary", {{"id", *queued}});
  EXPECT_EQ(job["status"], "complete") << job.dump();
  EXPECT_EQ(job["session_id"], renamed);
  EXPECT_EQ(job["overview"], "De begroting.");
  // The user's title stays; the other session took the summary's.
  const std::vector<std::string> expected{"2025-03-07_09-00-00_Begroting.md",
                                          "2025-03-07_09-00-00_Begroting.mp3",
                                          "2025-03-07_09-00-00_Begroting_summary.md",
                                          renamed + ".md",
                                          renamed + ".mp3",
                                          renamed + "_summary.md"};
  EXPECT_EQ(listing(), expected);
  EXPECT_NE(read_file(folder() / (renamed + "_summary.md")).find("status: complete\n"), std::string::npos);

  ASSERT_TRUE(call("delete_summary", {{"id", *queued}}));
  EXPECT_FALSE(fs::exists(folder() / (renamed + "_summary.md")));
  // The old name is checked as well, since a delete that knew just one of the ids could leave a
  // file behind.
  EXPECT_FALSE(fs::exists(folder() / (std::string(kSession) + "_summary.md")));
}

// A delete while the session's upgrade or summary waits in the queue or runs: the job goes
// with the session, and one that ends after the delete writes no file and is listed nowhere.
enum class Job { upgrade, summary };
enum class JobState { queued, running };

class SessionDeleteDuringJobs : public SessionJobsApp,
                                public ::testing::WithParamInterface<std::tuple<Job, JobState>> {};

TEST_P(SessionDeleteDuringJobs, TheJobGoesWithTheSessionAndWritesNothing) {
  const auto [job, state] = GetParam();
  const std::string first(kFirst);
  const auto start = [&](std::string_view id) {
    if (job == Job::upgrade) return upgrade(id);
    return call("start_session_summary", {{"sessionId", id}, {"durationSeconds", 60}});
  };
  // Counts requests that reached the server, which shows whether a job went out even if it never
  // reports an end.
  const auto sent = [&] { return job == Job::upgrade ? streams() : summaries_arrived_.load(); };
  const std::string_view finished = job == Job::upgrade ? "upgrade-finished" : "summary-finished";
  hold_summaries_ = true;
  if (state == JobState::queued) {
    // The worker is busy with the other session's job, so this one waits in the queue.
    ASSERT_TRUE(start(kFirst));
    ASSERT_TRUE(eventually([&] { return sent() == 1; })) << "the other session's job never went out";
  }
  ASSERT_TRUE(start(kSession));
  if (state == JobState::running) {
    ASSERT_TRUE(eventually([&] { return sent() == 1; })) << "the session's job never went out";
  }
  // Both gates are still closed here, so the job is certain to be waiting or in mid-request when
  // its session goes.
  ASSERT_EQ(call("delete_session", {{"id", kSession}}), CommandResult(nullptr));
  gate_->open();
  summary_gate_->open();
  // One more job of the other session, after the deleted one in the worker's order: once it is
  // done, the deleted session's job has ended (or never ran).
  if (state == JobState::queued) {
    // The first summary also renames its session, so its end must be seen before the next job is
    // started under the new id.
    ASSERT_TRUE(eventually([&] { return count(finished) == 1; }));
  }
  const std::string other = job == Job::summary && state == JobState::queued ? "2025-03-07_09-00-00_Begroting" : first;
  ASSERT_TRUE(start(other));
  const std::size_t others = state == JobState::queued ? 2 : 1;
  ASSERT_TRUE(eventually([&] { return count(finished) == others; })) << "the other session's job never ended";
  // Both states come to 2. Queued: the other session's two jobs, and a third request would be the
  // deleted one's. Running: one job of the other session plus the request already out before the
  // delete.
  EXPECT_EQ(sent(), others + (state == JobState::running ? 1 : 0)) << "a deleted session's queued job went out";

  // Matching on the id as a prefix covers the transcript, the audio and whatever a job would add
  // after the id, such as "_upgrade.md".
  for (const auto& name : listing())
    EXPECT_FALSE(name.starts_with(std::string(kSession))) << name << " written after the delete";
  for (const char* list : {"list_upgrades", "list_summaries"}) {
    const auto jobs = call(list);
    ASSERT_TRUE(jobs) << jobs.error();
    for (const auto& listed : *jobs) EXPECT_NE(listed["session_id"], kSession) << list << ": " << listed.dump();
  }
}

// Two jobs times two states give four runs, each with a fresh app, server and folder.
INSTANTIATE_TEST_SUITE_P(JobAndState, SessionDeleteDuringJobs,
                         ::testing::Combine(::testing::Values(Job::upgrade, Job::summary),
                                            ::testing::Values(JobState::queued, JobState::running)));

INSTANTIATE_TEST_SUITE_P(RenamerAndMoment, SessionRenameDuringJobs,
                         ::testing::Combine(::testing::Values(Renamer::user, Renamer::summary_title),
                                            ::testing::Values(When::before_the_upgrade_starts,
                                                              When::while_it_streams)));

}  // namespace
}  // namespace parlix::app::setup

/*
 * Checks the upgrade queue against a temporary store folder: how a job becomes JSON and back, how
 * it moves between queued, processing, complete and failed, and how a start request is vetted
 * before it becomes a job. Time comes from fake clocks that begin at 2026-03-14 09:00 UTC. A job's
 * id is derived from that time, so tests that need distinct jobs move a clock. The legacy tests
 * write upgrades.json before they create the queue, because UpgradeQueue::create does the
 * migration and reports it through the log sink captured by the fixture.
 */
#include "jobs/upgrade_queue.h"
#include "jobs/upgrade_start.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "library/session_files.h"
#include "platform/fake/fake_app_handle.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace parlix::upgrades {
namespace {

using namespace std::chrono_literals;

class UpgradeQueueTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dir = root() / "store";
    std::filesystem::create_directories(dir);
    // The sink holds a pointer to this fixture, so TearDown has to unset it before the fixture is
    // destroyed; a later log line would otherwise write into freed memory.
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    });
  }
  void TearDown() override {
    log::set_sink(nullptr);
    TempHome::TearDown();
  }
  // Uses its own clock, starting at 09:00, so the result depends on the offset alone and not on
  // the fixture's clock. Two jobs with the same offset get the same id, even for different
  // sessions.
  Upgrade job_at(std::string session, std::chrono::minutes since_nine) {
    testing::FakeClock at;
    at.advance(since_nine);
    return Upgrade::new_queued(at, std::move(session), "/a.mp3", "gemini-2.5-pro", "europe-west4", 60, std::nullopt);
  }
  // Matches a whole line, not a part of it, so the expected text must include the "[upgrades]"
  // prefix.
  bool logged(std::string_view line) {
    std::lock_guard lock(log_mutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  std::filesystem::path dir;
  testing::FakeClock clock;
  // Guards log, which the sink appends to and the tests read. It is not recursive: calling
  // logged() while holding it would deadlock.
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(UpgradeQueueTest, NewJobHasEveryKeyInOrder) {
  auto job = Upgrade::new_queued(clock, "s1", "/x/a.mp3", "m", "global", 12, std::string_view("  speak slowly \n"));
  const auto j = to_json(job);
  std::vector<std::string> keys;
  // Iteration follows the order in which to_json wrote the keys, so this comparison fails on a
  // reordered key as well as on a missing or extra one.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "status", "queued_at", "started_at", "completed_at",
                                            "model", "region", "source_audio_path", "transcript", "error_message",
                                            "error_code", "usage", "source_duration_seconds", "extra_context"}));
  EXPECT_EQ(j["status"], "queued");
  EXPECT_EQ(j["queued_at"], "2026-03-14T09:00:00.000Z");
  EXPECT_TRUE(j["started_at"].is_null() && j["completed_at"].is_null() && j["error_message"].is_null() &&
              j["error_code"].is_null());
  EXPECT_EQ(j["transcript"], "");
  // Unknown usage is an object with four nulls, not a null itself, so a reader can look up its
  // fields without checking for the object first.
  EXPECT_EQ(json::dump(j["usage"]),
            R"({"prompt_tokens":null,"output_tokens":null,"total_tokens":null,"model_version":null})");
  EXPECT_EQ(j["extra_context"], "speak slowly");
  // The id is the clock's time in nanoseconds since the epoch, in lowercase hexadecimal after
  // "upg-".
  EXPECT_EQ(
      job.id,
      fmt::format("upg-{:x}",
                  std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count()));

  // Context that is blank after trimming is stored as absent, not as an empty string.
  EXPECT_FALSE(Upgrade::new_queued(clock, "s", "/a", "m", "r", 0, std::string_view(" \t")).extra_context);
  // A time before the epoch is clamped: minus five seconds gives 0, not a negative or wrapped
  // number.
  EXPECT_EQ(upgrade_id(Clock::wall_point{} - 5s), "upg-0");

  auto back = upgrade_from_json(j);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, job);
}

// Six fields are required and the error names the one that is missing. The session id is not among
// them: the minimal job below has none and still reads.
TEST_F(UpgradeQueueTest, ReadingRequiresTheCoreFields) {
  const json::Json full = to_json(job_at("s", 0min));
  for (const char* key : {"id", "status", "queued_at", "model", "region", "source_audio_path"}) {
    SCOPED_TRACE(key);
    auto partial = full;
    partial.erase(key);
    auto read = upgrade_from_json(partial);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, fmt::format("missing field `{}`", key));
  }
  // The unknown key "x" is ignored, and absent optional fields take defaults: an empty transcript,
  // a duration of 0 and empty usage.
  auto minimal = json::parse_strict(
      R"({"id":"upg-1","status":"failed","queued_at":"q","model":"m","region":"r","source_audio_path":"/a","x":1})");
  auto read = upgrade_from_json(*minimal);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transcript, "");
  EXPECT_EQ(read->source_duration_seconds, 0u);
  EXPECT_EQ(read->usage, UpgradeUsage{});
  auto bad_status = full;
  bad_status["status"] = "done";
  EXPECT_FALSE(upgrade_from_json(bad_status));
  EXPECT_FALSE(parse_legacy_store(R"({"upgrades":[{"id":"a","id":"b"}]})"));
}

// Being active outranks being recent. The failed job is the newest, at 12:00, yet comes last; the
// processing job of 11:00 and the queued one of 10:00 precede it, newest first within the active
// group.
TEST_F(UpgradeQueueTest, ListPutsActiveJobsFirstNewestFirst) {
  auto queue = UpgradeQueue::create(dir, clock);
  auto failed = job_at("a", 180min);      // 12:00
  auto queued = job_at("b", 60min);       // 10:00
  auto processing = job_at("c", 120min);  // 11:00
  const auto fid = queue->enqueue(failed);
  queue->enqueue(queued);
  const auto pid = queue->enqueue(processing);
  queue->start(fid);
  queue->mark_failed(fid, "other", "x");
  queue->start(pid);
  std::vector<std::string> order;
  for (const auto& j : queue->list()) order.push_back(*j.session_id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  // The processing job is newer but has already been taken, so the one job still queued is
  // returned.
  EXPECT_EQ(queue->next_queued(), queued.id);
}

// Walks one job through each status. A refused retry must leave the job as it was, which the
// comparison with the earlier copy checks for the complete job.
TEST_F(UpgradeQueueTest, RetryOnlyRequeuesFailedJobs) {
  auto queue = UpgradeQueue::create(dir, clock);
  const auto id = queue->enqueue(job_at("s", 0min));
  EXPECT_FALSE(queue->retry(id));  // queued
  queue->start(id);
  queue->append_transcript(id, "half");
  EXPECT_FALSE(queue->retry(id));  // processing
  vertex::TranscriptionResult result{"done", "STOP", 1, 2, 3, "v1", 10};
  // The final result replaces the streamed text and is not added to it: "half" becomes "done".
  queue->mark_complete(id, result);
  const auto complete = queue->get(id);
  EXPECT_FALSE(queue->retry(id));
  EXPECT_EQ(queue->get(id), complete);
  EXPECT_EQ(complete->transcript, "done");
  EXPECT_EQ(complete->usage, (UpgradeUsage{1, 2, 3, "v1"}));

  // mark_failed also applies to a job that is already complete, which is what makes the following
  // retry possible.
  queue->mark_failed(id, "network", "cut");
  ASSERT_TRUE(queue->retry(id));
  auto again = queue->get(id);
  EXPECT_EQ(again->status, UpgradeStatus::queued);
  EXPECT_EQ(again->transcript, "");
  EXPECT_FALSE(again->started_at || again->completed_at || again->error_code || again->error_message);
  // A retry clears the text, times and errors, but the usage of the previous run stays until a new
  // result replaces it.
  EXPECT_EQ(again->usage, (UpgradeUsage{1, 2, 3, "v1"}));

  EXPECT_FALSE(queue->retry("upg-nothing"));
}

// A worker may still be reporting on a job that the user has just deleted. Those late calls must
// neither bring the job back nor send an event about it.
TEST_F(UpgradeQueueTest, DeleteRemovesAtOnceAndLaterChangesFindNothing) {
  auto queue = UpgradeQueue::create(dir, clock);
  const auto a = queue->enqueue(job_at("a", 0min));
  const auto b = queue->enqueue(job_at("b", 1min));
  queue->start(a);
  ASSERT_TRUE(queue->remove(a));
  EXPECT_FALSE(queue->remove(a));
  queue->append_transcript(a, "x");
  queue->mark_failed(a, "other", "x");
  platform::fake::FakeAppHandle app;
  emit_update(app, *queue, a);
  EXPECT_TRUE(app.events().empty());
  ASSERT_EQ(queue->list().size(), 1u);
  EXPECT_EQ(queue->list()[0].id, b);
  emit_update(app, *queue, b);
  ASSERT_EQ(app.events_named("upgrade-updated").size(), 1u);
  EXPECT_EQ(app.events()[0].payload["id"], b);
}

TEST_F(UpgradeQueueTest, OneJobPerSession) {
  auto queue = UpgradeQueue::create(dir, clock);
  ASSERT_TRUE(queue->enqueue_unless_session_has_one(job_at("s", 0min)));
  // The session decides, not the job id: this job is a minute later and so has another id, but is
  // still refused.
  EXPECT_FALSE(queue->enqueue_unless_session_has_one(job_at("s", 1min)));
  EXPECT_TRUE(queue->enqueue_unless_session_has_one(job_at("t", 1min)));
}

TEST_F(UpgradeQueueTest, StartingAnUpgradeChecksTheFileTheSessionAndTheSettings) {
  auto queue = UpgradeQueue::create(dir, clock);
  write_file("store/s1.mp3", "x");
  settings::Settings s;
  // Empty settings fall back to the default model and region, which are asserted below.
  s.upgrade_model.clear();
  s.upgrade_region.clear();
  auto id = start_session_upgrade(*queue, dir, s, {"s1", "s1.mp3", 300, " names "});
  ASSERT_TRUE(id) << id.error();
  auto job = queue->get(*id);
  EXPECT_EQ(job->source_audio_path, (dir / "s1.mp3").string());
  EXPECT_EQ(job->model, "gemini-2.5-pro");
  EXPECT_EQ(job->region, "europe-west4");
  EXPECT_EQ(job->source_duration_seconds, 300u);
  EXPECT_EQ(job->extra_context, "names");

  queue->start(*id);
  queue->mark_failed(*id, "other", "x");
  // Even a failed upgrade blocks a new one for its session; the way on is a retry or a delete.
  EXPECT_EQ(start_session_upgrade(*queue, dir, s, {"s1", "s1.mp3", 0, {}}).error(),
            "Session already has an upgrade — open the Upgrades tab");
  EXPECT_EQ(start_session_upgrade(*queue, dir, s, {"s2", "s2.mp3", 0, {}}).error(),
            "Audio file not found: " + (dir / "s2.mp3").string());

  settings::Settings custom;
  custom.upgrade_model = "gemini-3.1-pro-preview";
  custom.upgrade_region = "global";
  // Without this step the second job would be made at the same instant as the first and get the
  // same id.
  clock.advance(1ms);
  write_file("store/s4.m4a", "x");
  auto other = start_session_upgrade(*queue, dir, custom, {"s4", "s4.m4a", 0, {}});
  ASSERT_TRUE(other);
  EXPECT_EQ(queue->get(*other)->model, "gemini-3.1-pro-preview");
  EXPECT_EQ(queue->get(*other)->region, "global");
  EXPECT_EQ(queue->list().size(), 2u);
}

// The files exist on disk, including one outside the store, so a refusal must come from the name
// check and not from a file that can't be found. The session id is checked first: "../s1" is
// reported as a bad session although its file name is bad too.
TEST_F(UpgradeQueueTest, AnUpgradeReadsOnlyTheSessionsOwnAudio) {
  auto queue = UpgradeQueue::create(dir, clock);
  write_file("outside.mp3", "x");
  write_file("store/s1.mp3", "x");
  write_file("store/s1.md", "x");
  struct Case {
    StartRequest request;
    std::string error;
  };
  const Case cases[] = {
      {{"../s1", "../s1.mp3"}, "Invalid session ID"},
      {{"", ".mp3"}, "Invalid session ID"},
      {{"s3", "../outside.mp3"}, "Invalid audio file name: ../outside.mp3"},
      {{"s4", "s1.mp3"}, "Invalid audio file name: s1.mp3"},  // another session's audio
      {{"s1", "s1.md"}, "Invalid audio file name: s1.md"},
      {{"s1", "s1."}, "Invalid audio file name: s1."},
      {{"s1", "s1mp3"}, "Invalid audio file name: s1mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.audio_file_name);
    EXPECT_EQ(check_upgrade_request(c.request), c.error);
    // Starting gives the same error as the check on its own, before anything is queued.
    EXPECT_EQ(start_session_upgrade(*queue, dir, {}, c.request).error(), c.error);
  }
  EXPECT_TRUE(queue->list().empty());
  EXPECT_EQ(check_upgrade_request({"s1", "s1.mp3"}), std::nullopt);
}

// Two notifications before a wait merge into one permit. The first wait uses it and returns true
// at once; the second finds none and returns false when stop is requested.
TEST_F(UpgradeQueueTest, WakeUpIsKeptUntilTheNextWait) {
  jobs::WakeUp wake;
  wake.notify_one();
  wake.notify_one();
  EXPECT_TRUE(wake.wait({}));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(wake.wait(stop.get_token()));  // one permit only
}

Upgrade legacy_job(std::string id, std::string session, UpgradeStatus status, std::string transcript) {
  Upgrade j;
  j.id = std::move(id);
  j.session_id = std::move(session);
  j.status = status;
  j.queued_at = "2025-01-01T10:00:00.000Z";
  j.started_at = "2025-01-01T10:00:01.000Z";
  j.completed_at = "2025-01-01T10:05:00.000Z";
  j.model = "gemini-2.5-pro";
  j.region = "europe-west4";
  j.source_audio_path = "/a.mp3";
  j.transcript = std::move(transcript);
  j.usage = {10, 20, 30, "v"};
  return j;
}

TEST_F(UpgradeQueueTest, LegacyStoreMigratesCompleteJobsAndIsDeleted) {
  const auto path = dir / "upgrades.json";
  // This session already has an upgrade document, which the migration must not overwrite with the
  // text of job u2.
  session_files::write_upgrade_markdown(dir, "old", {}, "kept");
  write_file("store/upgrades.json", legacy_store_text({legacy_job("u1", "new", UpgradeStatus::complete, "**A:** hoi"),
                                                       legacy_job("u2", "old", UpgradeStatus::complete, "overwrite?"),
                                                       legacy_job("u3", "failed", UpgradeStatus::failed, "x")}));
  auto queue = UpgradeQueue::create(dir, clock);
  EXPECT_TRUE(queue->list().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(session_files::read_upgrade_body(dir, "new"), "**A:** hoi\n");
  EXPECT_EQ(session_files::read_upgrade_body(dir, "old"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "failed_upgrade.md"));
  // The count covers documents written: three jobs were stored, but one had a document already and
  // one had failed.
  EXPECT_TRUE(logged("[upgrades] legacy cleanup: migrated 1 complete entries, deleted upgrades.json"));
}

// Having nothing to write is still a success, so the store is deleted and the count is 0.
TEST_F(UpgradeQueueTest, LegacyStoreNothingToMigrate) {
  session_files::write_upgrade_markdown(dir, "old", {}, "kept");
  write_file("store/upgrades.json", legacy_store_text({legacy_job("u2", "old", UpgradeStatus::complete, "x"),
                                                       legacy_job("u3", "f", UpgradeStatus::failed, "x")}));
  UpgradeQueue::create(dir, clock);
  EXPECT_FALSE(std::filesystem::exists(dir / "upgrades.json"));
  EXPECT_TRUE(logged("[upgrades] legacy cleanup: migrated 0 complete entries, deleted upgrades.json"));
}

// One unreadable job is enough to keep the whole store. Deleting it after a partial read would
// lose the transcripts it holds.
TEST_F(UpgradeQueueTest, UnreadableLegacyStoreIsKeptUntouched) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "{nope"},
      {"no upgrades key", R"({"jobs":[]})"},
      {"job without region",
       R"({"upgrades":[{"id":"u","status":"complete","queued_at":"q","model":"m","source_audio_path":"/a"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_file("store/upgrades.json", c.text);
    auto queue = UpgradeQueue::create(dir, clock);
    EXPECT_TRUE(queue->list().empty());
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(read_file(path), c.text);
    // The log grows over the rounds, so the last line is the one that belongs to this case.
    std::lock_guard lock(log_mutex);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with("[upgrades] legacy parse failed: ")) << log.back();
  }
}

TEST_F(UpgradeQueueTest, LegacyJobsThatCannotBeWrittenStayInTheStore) {
  // An id that is not a session id cannot name a document, so its write fails.
  write_file("store/upgrades.json", legacy_store_text({legacy_job("u1", "fine", UpgradeStatus::complete, "a"),
                                                       legacy_job("u2", "../escape", UpgradeStatus::complete, "b")}));
  UpgradeQueue::create(dir, clock);
  EXPECT_EQ(session_files::read_upgrade_body(dir, "fine"), "a\n");
  // This is where "../escape" would have ended up had it been joined to the store folder.
  EXPECT_FALSE(std::filesystem::exists(root() / "escape_upgrade.md"));
  // The store is rewritten with the unwritten job alone and in the same format, so it can be
  // parsed again.
  auto kept = parse_legacy_store(read_file(dir / "upgrades.json"));
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].id, "u2");
  EXPECT_EQ((*kept)[0].transcript, "b");
}

}  // namespace
}  // namespace parlix::upgrades

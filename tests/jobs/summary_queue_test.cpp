/*
 * Drives a summary queue that holds jobs in memory and mirrors them to Markdown files in one
 * folder. Jobs are built against a fake clock, enqueued, pushed into a state through update, and
 * then checked both through the queue and on disk. The file is named after the session, or after
 * the job id when there is no session, which is why a session has room for one job. The last test
 * builds jobs from settings and start options instead.
 */
#include "jobs/summary_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/fake/fake_app_handle.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace parlix::summaries {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test starts with a fresh queue on a "store" folder below the temporary root, so a path that
// climbs out of the store still lands inside the temporary home.
class SummaryQueueTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folder = root() / "store";
    queue = SummaryQueue::create(folder);
  }
  // Each job one millisecond after the previous one, so ids and stamps differ.
  Summary job(std::optional<std::string> session) {
    // Without the step, two jobs would be created at the same clock reading and get the same id,
    // since the id is made from the time.
    clock.advance(1ms);
    return Summary::new_queued(clock, std::move(session), "Title", 60, {"groq", ""}, "", std::nullopt);
  }
  void set_status(const std::string& id, SummaryStatus status) {
    queue->update(id, [&](Summary& j) { j.status = status; });
  }
  testing::FakeClock clock;
  fs::path folder;
  std::shared_ptr<SummaryQueue> queue;
};

TEST_F(SummaryQueueTest, NewJobOfASessionReplacesEveryOlderOneAndItsFile) {
  for (auto status :
       {SummaryStatus::queued, SummaryStatus::processing, SummaryStatus::complete, SummaryStatus::failed}) {
    SCOPED_TRACE(status_word(status));
    const auto old_id = queue->enqueue(job("s1"));
    set_status(old_id, status);
    // A job without a session is the control: replacing the jobs of "s1" must leave it alone.
    const auto loose = queue->enqueue(job(std::nullopt));
    EXPECT_TRUE(fs::exists(folder / ("summary-" + loose + ".md")));
    const auto new_id = queue->enqueue(job("s1"));
    EXPECT_FALSE(queue->get(old_id).has_value());
    EXPECT_TRUE(queue->get(loose).has_value());
    std::size_t for_session = 0;
    for (const auto& j : queue->list()) for_session += j.session_id == std::optional<std::string>("s1");
    EXPECT_EQ(for_session, 1u);
    // Old and new job share this file name, so the file's existence would prove nothing; the id
    // inside shows which job it holds.
    EXPECT_NE(testing::TempHome::read_file(folder / "s1_summary.md").find("id: " + new_id), std::string::npos);
    // Both jobs are removed so that the next status starts with an empty queue.
    queue->remove(new_id);
    queue->remove(loose);
  }
}

TEST_F(SummaryQueueTest, ListIsNewestFirstAndPickTakesTheOldestQueued) {
  // The stamps are overwritten after creation and enqueued as 10, 9, 11, so the expected order 11,
  // 10, 9 can come neither from insertion order nor from its reverse. The stamps have a fixed
  // width, so comparing them as text gives time order.
  const auto make = [&](std::string session, std::string stamp) {
    Summary j = job(session);
    j.queued_at = "2025-03-07T" + stamp + ":00.000Z";
    return queue->enqueue(j);
  };
  const auto ten = make("a", "10:00");
  const auto nine = make("b", "09:00");
  const auto eleven = make("c", "11:00");
  std::vector<std::string> order;
  for (const auto& j : queue->list()) order.push_back(j.id);
  EXPECT_EQ(order, (std::vector<std::string>{eleven, ten, nine}));
  EXPECT_EQ(queue->pick_next(), nine);
  // A job that is already processing is passed over, and the next oldest queued one, from 10:00,
  // is picked.
  set_status(nine, SummaryStatus::processing);
  EXPECT_EQ(queue->pick_next(), ten);
}

TEST_F(SummaryQueueTest, RetryOnlyRequeuesFailedJobsKeepingUsage) {
  const auto id = queue->enqueue(job("s"));
  // A refused retry must leave the job untouched, which the comparison with the copy taken before
  // it checks.
  for (auto status : {SummaryStatus::queued, SummaryStatus::processing, SummaryStatus::complete}) {
    set_status(id, status);
    const auto before = queue->get(id);
    EXPECT_FALSE(queue->retry(id)) << status_word(status);
    EXPECT_EQ(queue->get(id), before);
  }
  // The result fields are filled first, so that their clearing by retry can be seen. Token usage
  // and source kind must survive it.
  queue->update(id, [](Summary& j) {
    j.started_at = "s";
    j.overview = "o";
    j.decisions = {"d"};
    j.raw_text = "r";
    j.usage.total_tokens = 9;
    j.source_kind = "live";
  });
  mark_failed(*queue, clock, id, "llm", "boom");
  EXPECT_EQ(queue->get(id)->error_code, "llm");
  EXPECT_TRUE(queue->get(id)->completed_at.has_value());
  EXPECT_TRUE(queue->retry(id));
  const auto back = *queue->get(id);
  EXPECT_EQ(back.status, SummaryStatus::queued);
  EXPECT_FALSE(back.started_at || back.completed_at || back.error_code || back.error_message);
  EXPECT_TRUE(back.overview.empty() && back.decisions.empty() && back.raw_text.empty());
  EXPECT_EQ(back.usage.total_tokens, 9u);
  EXPECT_EQ(back.source_kind, "live");
  EXPECT_FALSE(queue->retry("sum-unknown"));
}

TEST_F(SummaryQueueTest, DeletedJobLeavesNoFileNoSaveAndNoEvent) {
  platform::fake::FakeAppHandle app;
  const auto id = queue->enqueue(job("s"));
  EXPECT_TRUE(fs::exists(folder / "s_summary.md"));
  // The event is built from the job the queue holds under this id, so the same call after the
  // removal has nothing to send.
  emit_update(app, *queue, id);
  ASSERT_EQ(app.events_named("summary-updated").size(), 1u);
  EXPECT_EQ(app.events()[0].payload["id"], id);
  EXPECT_TRUE(queue->remove(id).has_value());
  EXPECT_FALSE(fs::exists(folder / "s_summary.md"));
  // These are the calls a worker could still make for a job deleted under it. None may recreate
  // the file, and the event count stays at the one sent before the removal.
  queue->save_one(id);
  mark_failed(*queue, clock, id, "llm", "x");
  emit_update(app, *queue, id);
  EXPECT_FALSE(fs::exists(folder / "s_summary.md"));
  EXPECT_EQ(app.events().size(), 1u);
  EXPECT_FALSE(queue->remove(id).has_value());
}

TEST_F(SummaryQueueTest, ADeletedSessionsJobsGoInEveryStateAndTheirResultsAreSavedNowhere) {
  for (auto status :
       {SummaryStatus::queued, SummaryStatus::processing, SummaryStatus::complete, SummaryStatus::failed}) {
    SCOPED_TRACE(status_word(status));
    const auto gone = queue->enqueue(job("s1"));
    set_status(gone, status);
    const auto other = queue->enqueue(job("s2"));
    // The ids of the removed jobs are returned; the job of "s2" must appear neither in that list
    // nor among the removed.
    EXPECT_EQ(queue->remove_session("s1"), std::vector<std::string>{gone});
    EXPECT_FALSE(queue->get(gone).has_value());
    EXPECT_FALSE(fs::exists(folder / "s1_summary.md"));
    // What the worker would still do with it finds nothing.
    EXPECT_FALSE(queue->update(gone, [](Summary& j) { j.status = SummaryStatus::complete; }));
    queue->save_one(gone);
    EXPECT_FALSE(fs::exists(folder / "s1_summary.md"));
    EXPECT_TRUE(queue->get(other).has_value());
    EXPECT_TRUE(fs::exists(folder / "s2_summary.md"));
    queue->remove(other);
  }
}

TEST_F(SummaryQueueTest, JobOfASessionOutsideTheFolderIsNeverWritten) {
  // The queue takes the job in memory, but "../escaped" would put its file in the parent of the
  // store, so nothing is written there.
  const std::string id = queue->enqueue(job("../escaped"));
  EXPECT_TRUE(queue->get(id).has_value());
  EXPECT_FALSE(fs::exists(root() / "escaped_summary.md"));
  queue->remove(id);
  EXPECT_FALSE(fs::exists(root() / "escaped_summary.md"));
}

TEST_F(SummaryQueueTest, JobsSurviveARestart) {
  const auto a = queue->enqueue(job("s"));
  const auto b = queue->enqueue(job(std::nullopt));
  queue->update(a, [](Summary& j) {
    j.status = SummaryStatus::complete;
    j.overview = "Done.";
    j.action_items = {"Send it"};
  });
  queue->save_one(a);
  // Whole jobs are compared, so each field that takes part in equality has to survive the trip
  // through the files, for the job with a session and the one without.
  const auto before = queue->list();
  const auto reloaded = SummaryQueue::create(folder);
  EXPECT_EQ(reloaded->list(), before);
  // The other job is complete, which leaves this one as the next to run.
  EXPECT_EQ(reloaded->pick_next(), b);
}

TEST_F(SummaryQueueTest, WakeUpGivenWhileNobodyWaitsIsKept) {
  queue->wake();
  // Two wake-ups merge into one: the first wait uses it up, and the second wait below has to block
  // until the stop.
  queue->wake();
  // An empty stop token can't be triggered, so a lost wake-up would hang the test here.
  EXPECT_TRUE(queue->wait({}));
  std::stop_source stop;
  std::thread stopper([&] {
    // The pause makes it likely that the main thread is already waiting when the stop arrives.
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(queue->wait(stop.get_token()));
  stopper.join();
}

}  // namespace
}  // namespace parlix::summaries

#include "jobs/summary_start.h"

namespace parlix::summaries {
namespace {

TEST_F(SummaryQueueTest, StartFallsBackOnTheSettingsForVendorAndModel) {
  settings::Settings s;
  s.llm_model = "";
  // With nothing given, the vendor comes from the default settings and the empty model is passed
  // on as it is. Extra context made of blanks counts as none.
  const auto from_defaults = summary_job_for(clock, s, {.session_id = "x", .extra_context = "  \n "});
  EXPECT_EQ(from_defaults.vendor, (SummaryVendor{"vertex", ""}));
  EXPECT_FALSE(from_defaults.extra_context.has_value());
  EXPECT_TRUE(from_defaults.source_kind.empty());
  // An empty vendor in the settings falls back to "groq". A model given at the start wins over the
  // settings' "llama", which serves again when the options are empty.
  s.llm_vendor = "";
  s.llm_model = "llama";
  const auto given = summary_job_for(clock, s, {.model = "m", .extra_context = " budget \n"});
  EXPECT_EQ(given.vendor, (SummaryVendor{"groq", "m"}));
  EXPECT_EQ(given.extra_context, "budget");
  EXPECT_EQ(summary_job_for(clock, s, {}).vendor.model, "llama");
  const auto id = start_session_summary(*queue, clock, s, {.session_id = "s", .session_duration_seconds = 5});
  EXPECT_EQ(queue->get(id)->session_duration_seconds, 5u);
}

}  // namespace
}  // namespace parlix::summaries

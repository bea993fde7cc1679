/*
 * Checks that renaming a session carries its queued jobs along, both in the in-memory queues and
 * in the folder's files. The fixture puts two sessions and two queues on one folder; a test
 * enqueues jobs through the helpers, calls rename_session and then compares job records, the
 * directory listing and emitted events. The second session and audio kept elsewhere act as
 * controls that must not change. Failed renames and a queue of another folder cover the cases
 * where no job may move.
 */
#include "jobs/session_rename.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "library/session_folder.h"
#include "platform/fake/fake_app_handle.h"

namespace parlix::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A rename to "Budget" keeps the timestamp and replaces only the part after it, so kOld turns into
// kNew. kOther differs in its time as well.
constexpr std::string_view kOld = "2025-03-07_14-05-09_Gesprek";
constexpr std::string_view kNew = "2025-03-07_14-05-09_Budget";
constexpr std::string_view kOther = "2025-03-07_15-00-00_Other";

// Gives each test a folder with a note and an audio file for kOld and kOther, plus a summary and
// an upgrade queue on that same folder. The helpers return the id of the job they enqueue.
class SessionRenameJobsTest : public testing::SessionFolder {
 protected:
  void SetUp() override {
    // The base set-up runs first because the queues and files below need folder().
    SessionFolder::SetUp();
    summaries = summaries::SummaryQueue::create(folder());
    upgrades = upgrades::UpgradeQueue::create(folder(), clock);
    for (const auto id : {kOld, kOther}) {
      put(std::string(id) + ".md", "---\ntitle_source: auto\n---\nText\n");
      put(std::string(id) + ".mp3", "mp3");
    }
  }
  std::string audio_of(std::string_view id) const { return (folder() / (std::string(id) + ".mp3")).string(); }
  std::string summary(std::string_view session) {
    // Moving the clock before each job keeps two jobs from being created at the same reading.
    clock.advance(1ms);
    return summaries->enqueue(
        summaries::Summary::new_queued(clock, std::string(session), "T", 60, {"groq", ""}, "", std::nullopt));
  }
  std::string upgrade(std::string_view session, std::string source) {
    clock.advance(1ms);
    return upgrades->enqueue(
        upgrades::Upgrade::new_queued(clock, std::string(session), std::move(source), "m", "r", 60, std::nullopt));
  }
  // File names in sorted order, as directory_iterator gives no fixed order and the tests compare
  // whole lists.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  std::shared_ptr<summaries::SummaryQueue> summaries;
  std::shared_ptr<upgrades::UpgradeQueue> upgrades;
};

TEST_F(SessionRenameJobsTest, TheSessionsJobsFollowItInTheQueuesAndOnDisk) {
  const auto done = summary(kOld);
  summaries->update(done, [](summaries::Summary& j) {
    j.status = summaries::SummaryStatus::complete;
    j.overview = "O";
  });
  // Saves the completed state, so the rename meets a finished summary on disk and not just in the
  // queue.
  summaries->save_one(done);
  const auto others_summary = summary(kOther);
  const auto queued = upgrade(kOld, audio_of(kOld));
  const auto failed = upgrade(kOld, audio_of(kOld));
  // This job is started and then failed over its source audio, so that the retry further down has
  // a failed job to work on.
  upgrades->start(failed);
  upgrades->mark_failed(failed, "other", "stat source audio: No such file or directory");
  // Same session and same file name but another directory: the job must get the new session id
  // while its audio path stays.
  const auto elsewhere = upgrade(kOld, (root() / "elsewhere" / (std::string(kOld) + ".mp3")).string());
  const auto others_upgrade = upgrade(kOther, audio_of(kOther));

  const auto renamed = rename_session({summaries, upgrades}, folder(), kOld, "Budget", "manual");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->old_id, kOld);
  EXPECT_EQ(renamed->id, kNew);
  EXPECT_EQ(renamed->summary_jobs, std::vector<std::string>{done});
  // The moved ids are expected in the order the jobs were enqueued, with the other session's job
  // left out.
  EXPECT_EQ(renamed->upgrade_jobs, (std::vector<std::string>{queued, failed, elsewhere}));

  for (const auto& id : {queued, failed}) {
    EXPECT_EQ(upgrades->get(id)->session_id, kNew);
    EXPECT_EQ(upgrades->get(id)->source_audio_path, audio_of(kNew));
  }
  // Audio outside the folder is not the session's file and did not move.
  EXPECT_EQ(upgrades->get(elsewhere)->source_audio_path,
            (root() / "elsewhere" / (std::string(kOld) + ".mp3")).string());
  EXPECT_EQ(upgrades->get(others_upgrade)->session_id, kOther);
  EXPECT_EQ(summaries->get(others_summary)->session_id, kOther);
  EXPECT_EQ(summaries->get(done)->session_id, kNew);
  // Three files for each session and none left under kOld. In the sorted list "." comes before
  // "_", so the summary follows the note and the audio.
  EXPECT_EQ(listing(), (std::vector<std::string>{std::string(kNew) + ".md", std::string(kNew) + ".mp3",
                                                 std::string(kNew) + "_summary.md", std::string(kOther) + ".md",
                                                 std::string(kOther) + ".mp3", std::string(kOther) + "_summary.md"}));

  // A retry runs on the moved audio; the page hears of every moved upgrade job.
  EXPECT_TRUE(upgrades->retry(failed));
  platform::fake::FakeAppHandle app;
  emit_moved_upgrades(app, {summaries, upgrades}, *renamed);
  const auto events = app.events_named("upgrade-updated");
  // One event each for queued, failed and elsewhere; the other session's upgrade sends none.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.payload["session_id"], kNew);

  // The next start finds the summary under the new id; a delete removes it for good.
  const auto reloaded = summaries::SummaryQueue::create(folder());
  EXPECT_EQ(reloaded->get(done)->session_id, kNew);
  EXPECT_EQ(reloaded->get(done)->overview, "O");
  // The removal goes through the original queue, so the check afterwards loads a fresh one from
  // disk; reloaded was filled before the removal.
  summaries->remove(done);
  EXPECT_FALSE(has(std::string(kNew) + "_summary.md"));
  EXPECT_FALSE(summaries::SummaryQueue::create(folder())->get(done));
}

// Runs three renames that must be refused and checks after each that files, summary job and
// upgrade path are as before. The same two jobs serve all the cases, so a change leaking out of
// one would show up in the next.
TEST_F(SessionRenameJobsTest, AFailedRenameMovesNoJob) {
  const auto job = summary(kOld);
  const auto up = upgrade(kOld, audio_of(kOld));
  struct Case {
    std::string session, title, error;
  };
  const Case cases[] = {
      {std::string(kOld), "Other", "A session named 2025-03-07_14-05-09_Other already exists"},
      {"2025-03-07_14-05-09_Gone", "Budget", "Session not found: 2025-03-07_14-05-09_Gone"},
      {std::string(kOld), "  ", "Title cannot be empty"},
  };
  // Takes the name the first case would produce: kOld's timestamp with the title "Other". It is
  // not kOther, whose time is 15-00-00.
  put("2025-03-07_14-05-09_Other.md", "taken");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto before = listing();
    const auto renamed = rename_session({summaries, upgrades}, folder(), c.session, c.title, "manual");
    // Has to be an ASSERT, as error() may only be read when there is no value.
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), c.error);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(summaries->get(job)->session_id, kOld);
    EXPECT_EQ(upgrades->get(up)->source_audio_path, audio_of(kOld));
  }
}

// The job names the very session being renamed, but its queue was created on another folder, so
// the rename succeeds and reports no summary job. The upgrade queue is passed as null, which
// rename_session must accept.
TEST_F(SessionRenameJobsTest, JobsOfAnotherFolderStay) {
  auto other_folder = summaries::SummaryQueue::create(root() / "elsewhere");
  clock.advance(1ms);
  const auto job = other_folder->enqueue(
      summaries::Summary::new_queued(clock, std::string(kOld), "T", 60, {"groq", ""}, "", std::nullopt));
  const auto renamed = rename_session({other_folder, nullptr}, folder(), kOld, "Budget", "manual");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed->summary_jobs.empty());
  EXPECT_EQ(other_folder->get(job)->session_id, kOld);
}

}  // namespace
}  // namespace parlix::jobs

/*
 * Checks what loading the summary folder makes of the files it finds: which are taken as jobs,
 * which are skipped with a log line, and how an older single JSON store is turned into one file
 * per job. Each test writes raw files, loads the store once per input, and then compares the jobs,
 * the log and the files left behind. Loading has side effects, so the state on disk matters as
 * much as the jobs returned.
 */
#include "jobs/summary_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "summary_folder.h"

namespace parlix::summaries {
namespace {

namespace fs = std::filesystem;

TEST_F(SummaryFilesTest, LoadPicksOnlyJobFilesAndSkipsBadOnes) {
  const std::string body = "---\nid: sum-1\nstatus: complete\n---\n";
  // The suffix "_summary.md" is matched exactly, case included. Other files are passed over
  // without a log line, so the two lines counted below belong to the broken job files.
  for (const char* name : {"summary.md", "notes.md", "a_summary.md.tmp", "A_summary.MD"}) {
    write_file(fs::path("store") / name, body);
  }
  // Nothing before the suffix is still a match, and this is the one job that loads.
  write_file("store/_summary.md", body);
  // One file lacks the closing marker and the next holds a byte that is not valid UTF-8; each
  // costs a log line but does not stop the load.
  write_file("store/b_summary.md", "---\nstatus: complete\n");
  write_file("store/c_summary.md", std::string("---\nid: \xff\n---\n"));
  const auto store = SummaryStore::load(folder);
  ASSERT_EQ(store.jobs().size(), 1u);
  EXPECT_EQ(store.jobs()[0].status, SummaryStatus::complete);
  const auto logged = log_lines();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged) EXPECT_TRUE(line.starts_with("[summaries] skip ")) << line;
  // A missing folder gives an empty store, not an error.
  EXPECT_EQ(SummaryStore::load(root() / "missing").jobs().size(), 0u);
}

TEST_F(SummaryFilesTest, ProcessingJobIsRequeuedWithoutStartStamp) {
  write_file("store/s_summary.md", "---\nid: sum-1\nstatus: processing\nstarted_at: x\n---\n");
  const auto store = SummaryStore::load(folder);
  ASSERT_EQ(store.jobs().size(), 1u);
  EXPECT_EQ(store.jobs()[0].status, SummaryStatus::queued);
  EXPECT_FALSE(store.jobs()[0].started_at.has_value());
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[summaries] crash recovery: 1 jobs requeued"});
  // The requeue happens in memory; loading does not rewrite the file, which still says
  // "processing".
  EXPECT_NE(read_file(folder / "s_summary.md").find("processing"), std::string::npos);
}

TEST_F(SummaryFilesTest, LegacyStoreIsMigratedOnceWithoutOverwritingFiles) {
  Summary a = queued("a");
  a.id = "sum-a";
  a.status = SummaryStatus::complete;
  a.overview = "from json";
  Summary b = queued("b");
  b.id = "sum-b";
  json::Json doc{{"summaries", json::Json::array({to_json(a), to_json(b)})}, {"version", 1}};
  write_file("store/summaries.json", json::dump(doc));
  // This job exists both in the old store, as queued, and as a file of its own, as failed. The
  // file wins, so the log reports one of two converted.
  write_file("store/b_summary.md", "---\nid: sum-b\nstatus: failed\n---\n");

  const auto store = SummaryStore::load(folder);
  EXPECT_FALSE(fs::exists(folder / "summaries.json"));
  EXPECT_TRUE(fs::exists(folder / "summaries.json.migrated"));
  ASSERT_EQ(store.jobs().size(), 2u);
  for (const auto& job : store.jobs()) {
    EXPECT_EQ(job.status, job.id == "sum-a" ? SummaryStatus::complete : SummaryStatus::failed);
  }
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0], "[summaries] migration: 1/2 converted; legacy archived as " +
                                (folder / "summaries.json.migrated").string());
}

TEST_F(SummaryFilesTest, LegacyStoreThatDoesNotParseStaysInPlace) {
  // One bad entry rejects the whole store: broken JSON, no "summaries" key, an unknown status, a
  // vendor without a model, and a key given twice.
  const std::vector<std::string> bad = {
      "{not json", R"({"other":[]})",
      R"({"summaries":[{"id":"x","status":"done","queued_at":"q","vendor":{"vendor":"g","model":""}}]})",
      R"({"summaries":[{"id":"x","status":"queued","queued_at":"q","vendor":{"vendor":"g"}}]})",
      R"({"summaries":[],"summaries":[]})"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    write_file("store/summaries.json", text);
    // The captured log is emptied so that the count of one applies to this input alone.
    lines.clear();
    EXPECT_TRUE(SummaryStore::load(folder).jobs().empty());
    // The old store must keep both its name and its exact text, so no job in it is lost.
    EXPECT_EQ(read_file(folder / "summaries.json"), text);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_TRUE(log_lines()[0].starts_with("[summaries] migration: parse failed: ")) << log_lines()[0];
  }
}

TEST_F(SummaryFilesTest, JobsWhoseIdsLeaveTheFolderAreSkippedAndLeftInTheirFiles) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  // A job file naming another session, and a legacy store with jobs pointing out of the folder.
  const std::string job_file = "---\nid: sum-1\nsession_id: ../outside/x\nstatus: queued\n---\n";
  write_file("store/a_summary.md", job_file);
  Summary up = queued("../outside/y");
  up.id = "sum-up";
  Summary absolute = queued((outside / "z").string());
  absolute.id = "sum-abs";
  // This job has no session, so its file name would come from its id, which therefore has to pass
  // the same check.
  Summary bad_id = queued(std::nullopt);
  bad_id.id = "../outside/w";
  Summary fine = queued("s");
  fine.id = "sum-fine";
  json::Json doc{{"summaries", json::Json::array({to_json(up), to_json(absolute), to_json(bad_id), to_json(fine)})}};
  write_file("store/summaries.json", json::dump(doc));

  const auto store = SummaryStore::load(folder);
  ASSERT_EQ(store.jobs().size(), 1u);
  EXPECT_EQ(store.jobs()[0].id, "sum-fine");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root() / "outside_summary.md"));
  EXPECT_EQ(read_file(folder / "a_summary.md"), job_file);
  // Skipped jobs are not dropped for good: the archive still holds the full old text.
  EXPECT_NE(read_file(folder / "summaries.json.migrated").find("sum-abs"), std::string::npos);
  std::size_t skipped = 0;
  for (const auto& line : log_lines()) skipped += line.find("invalid session id") != std::string::npos;
  // One comes from the job file and three from the old store: "sum-up", "sum-abs" and the job with
  // the bad id.
  EXPECT_EQ(skipped, 4u);
  EXPECT_FALSE(has_valid_ids(up));
  EXPECT_TRUE(has_valid_ids(fine));
}

}  // namespace
}  // namespace parlix::summaries

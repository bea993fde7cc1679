#include "jobs/summary_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace parlix::summaries {
namespace {

namespace fs = std::filesystem;

class SummaryFilesTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folder = root() / "store";
    fs::create_directories(folder);
    log::set_sink([this](std::string_view line) {
      std::lock_guard l(m);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    log::set_sink(nullptr);
    TempHome::TearDown();
  }
  std::vector<std::string> log_lines() {
    std::lock_guard l(m);
    return lines;
  }
  Summary queued(std::optional<std::string> session) {
    return Summary::new_queued(clock, std::move(session), std::nullopt, 0, {"groq", ""}, "", std::nullopt);
  }
  testing::FakeClock clock;
  fs::path folder;
  std::mutex m;
  std::vector<std::string> lines;
};

TEST_F(SummaryFilesTest, NewQueuedJobHasHexNanosecondIdAndMillisecondStamp) {
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::nanoseconds(0x18a2b3c4d5e6f708LL)));
  const auto job = queued("s");
  EXPECT_EQ(job.id, "sum-18a2b3c4d5e6f708");
  EXPECT_EQ(job.status, SummaryStatus::queued);
  EXPECT_EQ(job.queued_at.size(), 24u);
  EXPECT_TRUE(job.queued_at.ends_with("Z"));
  EXPECT_EQ(job.queued_at[19], '.');
}

TEST_F(SummaryFilesTest, QueuedJobFileHasExactBytes) {
  auto job = queued("2025-03-07_14-05-09_Gesprek");
  job.id = "sum-1";
  job.queued_at = "2025-03-07T13:05:09.042Z";
  EXPECT_EQ(serialize_summary_md(job),
            "---\nid: sum-1\nsession_id: 2025-03-07_14-05-09_Gesprek\nstatus: queued\n"
            "queued_at: 2025-03-07T13:05:09.042Z\nvendor: groq\nmodel: \n---\n\n");
  EXPECT_EQ(summary_file_name(job), "2025-03-07_14-05-09_Gesprek_summary.md");
  job.session_id.reset();
  EXPECT_EQ(summary_file_name(job), "summary-sum-1.md");
}

TEST_F(SummaryFilesTest, CompleteJobRoundTripsThroughItsFile) {
  Summary job = queued("sess");
  job.status = SummaryStatus::complete;
  job.started_at = "a";
  job.completed_at = "b";
  job.source_kind = "live";
  job.overview = " A. B. ";
  job.decisions = {" x "};
  job.raw_text = "TITLE: t\nOVERVIEW\nA. B.";
  job.session_title = "He said \"hi\" \\n";
  job.session_duration_seconds = 125;
  job.extra_context = "line one\nline two";
  job.error_message = "";
  job.usage = {10, 20, 30};
  const std::string text = serialize_summary_md(job);
  EXPECT_NE(text.find("session_title: \"He said \\\"hi\\\" \\\\n\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("error_message: \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("---\n\n# Overview\n\nA. B.\n\n## Decisions\n\n- x\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Raw response"), std::string::npos);

  const auto path = summary_path(folder, job);
  ASSERT_TRUE(write_summary_md(path, job).has_value());
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  const auto store = SummaryStore::load(folder);
  ASSERT_EQ(store.jobs().size(), 1u);
  Summary expected = job;
  expected.overview = "A. B.";
  expected.decisions = {"x"};
  expected.raw_text.clear();
  EXPECT_EQ(store.jobs()[0], expected);
}

TEST_F(SummaryFilesTest, RawReplyIsKeptOnlyWithoutParsedSections) {
  Summary job = queued(std::nullopt);
  job.raw_text = "first line\n  second line";
  const std::string text = serialize_summary_md(job);
  EXPECT_TRUE(text.ends_with("---\n\n## Raw response\n\n```\nfirst line\n  second line\n```\n")) << text;
  const auto parsed = parse_summary_md(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->raw_text, job.raw_text);
  EXPECT_FALSE(parsed->session_title.has_value());
}

TEST_F(SummaryFilesTest, ReaderFallsBackOnUnreadableValuesAndJoinsOverviewLines) {
  const auto parsed = parse_summary_md(
      "---\r\nid: sum-9\r\nstatus: done\nsession_duration_seconds: -5\nprompt_tokens: abc\n"
      "# comment: x\nqueued_at: 1\nqueued_at: 2\n---\n\n# Overview\n\nfirst\n\n  second\n## Actions\n- do it \nnot a bullet\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->status, SummaryStatus::queued);
  EXPECT_EQ(parsed->session_duration_seconds, 0u);
  EXPECT_FALSE(parsed->usage.prompt_tokens.has_value());
  EXPECT_EQ(parsed->queued_at, "2");
  EXPECT_EQ(parsed->overview, "first   second");
  EXPECT_EQ(parsed->action_items, std::vector<std::string>{"do it"});
  EXPECT_EQ(parse_summary_md("---\nsession_duration_seconds: +7\nid: x\n---\n")->session_duration_seconds, 7u);
  EXPECT_EQ(parse_summary_md("---\nid: x\nsession_duration_seconds: abc\n").error(), "missing id");
}

TEST_F(SummaryFilesTest, LoadPicksOnlyJobFilesAndSkipsBadOnes) {
  const std::string body = "---\nid: sum-1\nstatus: complete\n---\n";
  for (const char* name : {"summary.md", "notes.md", "a_summary.md.tmp", "A_summary.MD"}) {
    write_file(fs::path("store") / name, body);
  }
  write_file("store/_summary.md", body);
  write_file("store/b_summary.md", "---\nstatus: complete\n");
  write_file("store/c_summary.md", std::string("---\nid: \xff\n---\n"));
  const auto store = SummaryStore::load(folder);
  ASSERT_EQ(store.jobs().size(), 1u);
  EXPECT_EQ(store.jobs()[0].status, SummaryStatus::complete);
  const auto logged = log_lines();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& line : logged) EXPECT_TRUE(line.starts_with("[summaries] skip ")) << line;
  EXPECT_EQ(SummaryStore::load(root() / "missing").jobs().size(), 0u);
}

TEST_F(SummaryFilesTest, ProcessingJobIsRequeuedWithoutStartStamp) {
  write_file("store/s_summary.md", "---\nid: sum-1\nstatus: processing\nstarted_at: x\n---\n");
  const auto store = SummaryStore::load(folder);
  ASSERT_EQ(store.jobs().size(), 1u);
  EXPECT_EQ(store.jobs()[0].status, SummaryStatus::queued);
  EXPECT_FALSE(store.jobs()[0].started_at.has_value());
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[summaries] crash recovery: 1 jobs requeued"});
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
  const std::vector<std::string> bad = {
      "{not json", R"({"other":[]})", R"({"summaries":[{"id":"x","status":"done","queued_at":"q","vendor":{"vendor":"g","model":""}}]})",
      R"({"summaries":[{"id":"x","status":"queued","queued_at":"q","vendor":{"vendor":"g"}}]})",
      R"({"summaries":[],"summaries":[]})"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    write_file("store/summaries.json", text);
    lines.clear();
    EXPECT_TRUE(SummaryStore::load(folder).jobs().empty());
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
  EXPECT_NE(read_file(folder / "summaries.json.migrated").find("sum-abs"), std::string::npos);
  std::size_t skipped = 0;
  for (const auto& line : log_lines()) skipped += line.find("invalid session id") != std::string::npos;
  EXPECT_EQ(skipped, 4u);
  EXPECT_FALSE(has_valid_ids(up));
  EXPECT_TRUE(has_valid_ids(fine));
}

TEST_F(SummaryFilesTest, FrontMatterValuesSurviveASaveAndALoad) {
  const std::vector<std::string> values = {"plain", "line\nbreak", "cr\rhere", "\"quoted\"", "\"", " padded ",
                                           "back\\slash\\n", "tab\t", "ends\\", "ünïcode: ok", "# not a comment"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    Summary job = queued(v);
    job.id = v;
    job.queued_at = v;
    job.started_at = v;
    job.completed_at = v;
    job.vendor = {v, v};
    job.source_kind = v;
    job.error_code = v;
    job.error_message = v;
    job.session_title = v;
    job.extra_context = v;
    const auto back = parse_summary_md(serialize_summary_md(job));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, job);
  }
}

TEST_F(SummaryFilesTest, JsonFormHasEveryKeyInOrderAndReadsBack) {
  Summary job = queued(std::nullopt);
  job.usage.total_tokens = 5;
  const auto j = to_json(job);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "status", "queued_at", "started_at", "completed_at",
                                            "vendor", "source_kind", "overview", "decisions", "action_items",
                                            "raw_text", "error_code", "error_message", "usage", "session_title",
                                            "session_duration_seconds", "extra_context"}));
  EXPECT_TRUE(j["session_id"].is_null());
  EXPECT_EQ(json::dump(j["usage"]), R"({"prompt_tokens":null,"output_tokens":null,"total_tokens":5})");
  EXPECT_EQ(summary_from_json(j), job);
  const auto minimal = summary_from_json(
      json::Json::parse(R"({"id":"x","status":"failed","queued_at":"q","vendor":{"vendor":"g","model":"m"},"extra":1})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->session_duration_seconds, 0u);
}

}  // namespace
}  // namespace parlix::summaries

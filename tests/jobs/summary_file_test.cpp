/*
 * Pins down the text format of summary job files: front matter with one key per line, then
 * Markdown sections. The tests serialize a job and compare the text, parse text back into a job,
 * or do both and compare the records. One test goes through a real file and SummaryStore::load.
 * Together they fix what is trimmed, what is dropped and which values the reader replaces by
 * defaults.
 */
#include "jobs/summary_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jobs/summary_store.h"
#include "summary_folder.h"

namespace parlix::summaries {
namespace {

namespace fs = std::filesystem;

TEST_F(SummaryFilesTest, QueuedJobFileHasExactBytes) {
  auto job = queued("2025-03-07_14-05-09_Gesprek");
  // The id and queue time are set by hand so that the whole text can be compared. Fields that are
  // unset, such as started_at, get no line, while the empty model still does.
  job.id = "sum-1";
  job.queued_at = "2025-03-07T13:05:09.042Z";
  EXPECT_EQ(serialize_summary_md(job),
            "---\nid: sum-1\nsession_id: 2025-03-07_14-05-09_Gesprek\nstatus: queued\n"
            "queued_at: 2025-03-07T13:05:09.042Z\nvendor: groq\nmodel: \n---\n\n");
  EXPECT_EQ(summary_file_name(job), "2025-03-07_14-05-09_Gesprek_summary.md");
  // With no session to name the file after, the name is built from the job id instead.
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
  // The value ends in a backslash and the letter n, not a line break. Written out, the quotes and
  // the backslash are escaped, so the reader can tell it from a real break.
  job.session_title = "He said \"hi\" \\n";
  job.session_duration_seconds = 125;
  job.extra_context = "line one\nline two";
  // Set but empty is different from unset: it is written as a pair of quotes and must come back as
  // an empty string.
  job.error_message = "";
  job.usage = {10, 20, 30};
  const std::string text = serialize_summary_md(job);
  EXPECT_NE(text.find("session_title: \"He said \\\"hi\\\" \\\\n\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("error_message: \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("---\n\n# Overview\n\nA. B.\n\n## Decisions\n\n- x\n\n"), std::string::npos) << text;
  // The raw reply is left out because the job has parsed sections.
  EXPECT_EQ(text.find("Raw response"), std::string::npos);

  const auto path = summary_path(folder, job);
  ASSERT_TRUE(write_summary_md(path, job).has_value());
  // No temporary file may remain beside the finished one.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  const auto store = SummaryStore::load(folder);
  ASSERT_EQ(store.jobs().size(), 1u);
  // The loaded job differs from the saved one in three ways: overview and decisions lose their
  // outer spaces, and the raw text is gone as it was never written.
  Summary expected = job;
  expected.overview = "A. B.";
  expected.decisions = {"x"};
  expected.raw_text.clear();
  EXPECT_EQ(store.jobs()[0], expected);
}

// A job without sections keeps the reply in a fenced block, and the second line's two leading
// spaces must survive the round trip.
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
      "# comment: x\nqueued_at: 1\nqueued_at: 2\n---\n\n# Overview\n\nfirst\n\n  second\n## Actions\n- do it \nnot a "
      "bullet\n");
  ASSERT_TRUE(parsed.has_value());
  // The unknown status "done" reads as queued, the negative duration as 0 and the non-numeric
  // token count as unset. Of the two queued_at lines the last one wins.
  EXPECT_EQ(parsed->status, SummaryStatus::queued);
  EXPECT_EQ(parsed->session_duration_seconds, 0u);
  EXPECT_FALSE(parsed->usage.prompt_tokens.has_value());
  EXPECT_EQ(parsed->queued_at, "2");
  // The three spaces are one that joins the lines plus the two that "  second" starts with; the
  // blank line between adds nothing.
  EXPECT_EQ(parsed->overview, "first   second");
  EXPECT_EQ(parsed->action_items, std::vector<std::string>{"do it"});
  EXPECT_EQ(parse_summary_md("---\nsession_duration_seconds: +7\nid: x\n---\n")->session_duration_seconds, 7u);
  // Front matter that is never closed by a second --- is refused with this error, although an id
  // line is there.
  EXPECT_EQ(parse_summary_md("---\nid: x\nsession_duration_seconds: abc\n").error(), "missing id");
  // A file saved with Windows line ends reads as the same job.
  const auto crlf = parse_summary_md(
      "---\r\nid: x\r\nstatus: complete\r\n---\r\n\r\n# Overview\r\n\r\nText\r\n\r\n## Decisions\r\n\r\n- one\r\n");
  ASSERT_TRUE(crlf.has_value());
  EXPECT_EQ(crlf->id, "x");
  EXPECT_EQ(crlf->status, SummaryStatus::complete);
  EXPECT_EQ(crlf->overview, "Text");
  EXPECT_EQ(crlf->decisions, std::vector<std::string>{"one"});
}

// Puts each awkward value in every text field of the front matter at once. Line breaks, quotes,
// outer spaces and trailing backslashes would each be lost or misread if written bare on a line.
// The job has no sections, whose text would be trimmed, so whole records can be compared.
TEST_F(SummaryFilesTest, FrontMatterValuesSurviveASaveAndALoad) {
  const std::vector<std::string> values = {"plain",  "line\nbreak", "cr\rhere",       "\"quoted\"",
                                           "\"",     " padded ",    "back\\slash\\n", "tab\t",
                                           "ends\\", "ünïcode: ok", "# not a comment"};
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

}  // namespace
}  // namespace parlix::summaries

/*
 * Checks how a new summary job gets its id and time stamp, and that its JSON form keeps a fixed
 * key order and reads back to an equal job.
 */
#include "jobs/summary_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "summary_folder.h"

namespace parlix::summaries {
namespace {

namespace fs = std::filesystem;

TEST_F(SummaryFilesTest, NewQueuedJobHasHexNanosecondIdAndMillisecondStamp) {
  // The id is this nanosecond count written in hex behind "sum-".
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::nanoseconds(0x18a2b3c4d5e6f708LL)));
  const auto job = queued("s");
  EXPECT_EQ(job.id, "sum-18a2b3c4d5e6f708");
  EXPECT_EQ(job.status, SummaryStatus::queued);
  // A stamp such as 2025-03-07T14:05:09.000Z has 24 characters: date, T and time fill the first
  // 19, so index 19 is the dot before the milliseconds.
  EXPECT_EQ(job.queued_at.size(), 24u);
  EXPECT_TRUE(job.queued_at.ends_with("Z"));
  EXPECT_EQ(job.queued_at[19], '.');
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
  // Unset values are written as null, not left out.
  EXPECT_TRUE(j["session_id"].is_null());
  EXPECT_EQ(json::dump(j["usage"]), R"({"prompt_tokens":null,"output_tokens":null,"total_tokens":5})");
  EXPECT_EQ(summary_from_json(j), job);
  // Missing optional keys take their defaults and an unknown key is ignored.
  const auto minimal = summary_from_json(json::Json::parse(
      R"({"id":"x","status":"failed","queued_at":"q","vendor":{"vendor":"g","model":"m"},"extra":1})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->session_duration_seconds, 0u);
}

}  // namespace
}  // namespace parlix::summaries

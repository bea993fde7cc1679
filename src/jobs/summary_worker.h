#pragma once
// The background task that turns queued summary jobs into summaries, one at a time: it reads
// the session's text, asks the configured model (retrying transient failures), stores the
// parsed result, retitles a session whose title the system chose, notifies the user and tells
// the page through "summary-updated", "session-renamed" and "summary-finished".
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "jobs/summary_config.h"
#include "jobs/summary_queue.h"
#include "jobs/upgrade_queue.h"
#include "platform/app_handle.h"
#include "speech/vertex.h"

namespace parlix::summaries {

struct SourceText {
  std::string text;
  std::string kind;  // "premium" (the upgrade document) or "live" (the transcript)
};

using FetchTranscript = std::function<std::optional<SourceText>(std::string_view session_id)>;
using BuildConfig =
    std::function<std::expected<SummaryChoice, std::string>(std::string_view vendor, std::string_view model)>;

struct SummaryWorkerContext {
  platform::AppHandle* app = nullptr;
  std::shared_ptr<SummaryQueue> queue;
  // The upgrade jobs, which follow a session the worker retitles; none where there are none.
  std::shared_ptr<upgrades::UpgradeQueue> upgrades;
  // The settings' language at the moment a job runs, so a change reaches the next summary.
  std::function<std::string()> language;
  FetchTranscript fetch_transcript;
  BuildConfig build_config;
  Clock* clock = &real_clock();  // time stamps and the back-off sleeps
  vertex::GoogleSeams google{};
};

inline constexpr std::string_view kSummaryDoneTitle = "Parlix — Samenvatting klaar";
inline constexpr std::string_view kSummaryDoneBody = "Je samenvatting staat in het tabblad Samenvattingen.";

// The upgrade document's body when it is not blank ("premium"), else the transcript after its
// front matter ("live"); none when neither holds text.
std::optional<SourceText> fetch_transcript_for_session(const std::filesystem::path& folder,
                                                       std::string_view session_id);

// True when a failure text names a transient condition (time-out, connection, rate limit, 5xx).
bool is_retryable_message(std::string_view message);

// Runs one job to completion or failure.
void run_one(const SummaryWorkerContext& context, std::string_view id, std::stop_token stop = {});

// The worker thread; it runs until the object is destroyed (the app keeps it for its life).
class SummaryWorker {
 public:
  explicit SummaryWorker(SummaryWorkerContext context);
  ~SummaryWorker();
  SummaryWorker(const SummaryWorker&) = delete;
  SummaryWorker& operator=(const SummaryWorker&) = delete;

  // Ends the job under way (its request and back-off sleep) and the wait for the next one.
  void request_stop() { thread_.request_stop(); }

 private:
  SummaryWorkerContext context_;
  std::jthread thread_;
};

std::unique_ptr<SummaryWorker> spawn_worker(SummaryWorkerContext context);

}  // namespace parlix::summaries

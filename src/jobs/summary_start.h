#pragma once
// The summary side of the page's commands: what start_session_summary queues from the page's
// request, falling back on the settings for the vendor and model.
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "jobs/summary_queue.h"
#include "library/settings.h"

namespace parlix::summaries {

struct StartSummaryRequest {
  std::optional<std::string> session_id{};
  std::optional<std::string> session_title{};
  std::uint32_t session_duration_seconds = 0;
  std::optional<std::string> vendor{};  // absent: the settings' llm_vendor, "groq" when that is empty
  std::optional<std::string> model{};   // absent: the settings' llm_model (may be empty)
  std::optional<std::string> extra_context{};
};

// The queued job: extra context trimmed (absent when nothing is left), source kind empty.
Summary summary_job_for(const Clock& clock, const settings::Settings& settings, StartSummaryRequest request);
// Queues it and returns the job id.
std::string start_session_summary(SummaryQueue& queue, const Clock& clock, const settings::Settings& settings,
                                  StartSummaryRequest request);

}  // namespace parlix::summaries

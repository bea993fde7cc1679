/*
 * Turns the page's request and the settings into a summary job and puts it in the queue.
 * summary_job_for makes the choices and touches no queue, so it can be called alone;
 * start_session_summary adds the enqueue.
 */
#include "jobs/summary_start.h"

#include "base/text.h"

namespace parlix::summaries {

Summary summary_job_for(const Clock& clock, const settings::Settings& settings, StartSummaryRequest request) {
  // A vendor the page names stays as given, even empty; only the settings fall back to "groq".
  std::string vendor = request.vendor ? std::move(*request.vendor)
                                      : (settings.llm_vendor.empty() ? std::string("groq") : settings.llm_vendor);
  // A model the page sends as an empty string stays empty; the settings count only when it sent
  // none.
  std::string model = request.model.value_or(settings.llm_model);
  std::optional<std::string> extra;
  if (request.extra_context) {
    // "  dates  " becomes "dates", and a text of blanks leaves extra absent. The trimmed part is
    // copied into a string of its own.
    if (const auto trimmed = text::trim(*request.extra_context); !trimmed.empty()) extra = std::string(trimmed);
  }
  return Summary::new_queued(clock, std::move(request.session_id), std::move(request.session_title),
                             request.session_duration_seconds, {std::move(vendor), std::move(model)}, "",
                             std::move(extra));
}

std::string start_session_summary(SummaryQueue& queue, const Clock& clock, const settings::Settings& settings,
                                  StartSummaryRequest request) {
  return queue.enqueue(summary_job_for(clock, settings, std::move(request)));
}

}  // namespace parlix::summaries

#pragma once
// Which language model a summary job talks to, built from fresh settings for every job.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "library/settings_file.h"
#include "speech/vendor_config.h"
#include "speech/vertex_error.h"

namespace parlix::summaries {

// Gemini text generation on Vertex AI, or a chat-completion endpoint.
using SummaryBackend = std::variant<vertex::VertexConfig, transcription::VendorConfig>;

// The Vertex AI target of the job workers (the one rule the upgrades use too): through the relay
// gateway when the relay is on, else the user's own project. The error is the text the job records.
std::expected<vertex::VertexConfig, std::string> job_vertex_config(const settings::SettingsFile& settings,
                                                                   std::string_view model, std::string_view region);

// The backend a summary job uses, and the vendor that serves it ("vertex", "relay", "groq",
// "openai", "gemini" or "custom").
struct SummaryChoice {
  std::string vendor;
  SummaryBackend backend;
  // Another vendor than the one asked for serves (no Google Cloud project is set): the job then
  // records `vendor` and model(), so that it names what wrote its summary.
  bool stands_in = false;

  // The model the backend asks for, defaults filled in.
  const std::string& model() const;
};

// vendor "vertex" (model defaulting to upgrade_model, region to upgrade_region), the relay, or
// the direct "groq", "openai", "gemini" or "custom" endpoint with its stored key. "vertex"
// without a Google Cloud project (and without the relay) is served by the first chat vendor
// whose key is stored, with that vendor's default model.
std::expected<SummaryChoice, std::string> build_summary_llm_config(const settings::SettingsFile& settings,
                                                                   std::string_view vendor, std::string_view model);

// The job's error code for a failed configuration: "chat_key_missing", "vertex_project_missing"
// (both worded by the page in the user's language), else "config".
std::string_view config_error_code(std::string_view message);

}  // namespace parlix::summaries

#include "jobs/summary_config.h"

#include "jobs/vertex_job_config.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/try.h"
#include "speech/transcription_endpoint.h"

namespace parlix::summaries {

std::expected<vertex::VertexConfig, std::string> job_vertex_config(const settings::SettingsFile& settings,
                                                                   std::string_view model, std::string_view region) {
  return upgrades::build_upgrade_vertex_config(settings, model, region);
}

std::expected<SummaryBackend, std::string> build_summary_llm_config(const settings::SettingsFile& settings,
                                                                    std::string_view vendor, std::string_view model) {
  const auto loaded = settings.load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  if (vendor == "vertex") {
    const std::string vertex_model = model.empty() ? loaded->upgrade_model : std::string(model);
    const std::string region = loaded->upgrade_region.empty() ? "global" : loaded->upgrade_region;
    auto config = TRY(job_vertex_config(settings, vertex_model, region));
    return SummaryBackend(std::move(config));
  }
  if (const auto token = transcription::relay_token_in_force(*loaded, settings.credentials())) {
    return SummaryBackend(transcription::VendorConfig::for_relay_llm(*token, model));
  }
  struct Direct {
    std::string_view vendor, key_name, label;
  };
  static constexpr Direct kDirect[] = {{"groq", "groq", "Groq"},
                                       {"openai", "openai", "OpenAI"},
                                       {"gemini", "gemini", "Gemini"},
                                       {"custom", "", "custom endpoint"}};
  for (const auto& direct : kDirect) {
    if (direct.vendor != vendor) continue;
    std::string key;
    if (!direct.key_name.empty()) key = settings.credentials().get_key(direct.key_name).value_or("");
    if (key.empty() && vendor != "custom") {
      return std::unexpected(fmt::format("No {} API key configured. Add it in Settings → API Keys.", direct.label));
    }
    return SummaryBackend(transcription::VendorConfig::for_llm(vendor, key, model, loaded->custom_llm_url,
                                                               loaded->custom_llm_model));
  }
  return std::unexpected(
      fmt::format("Unknown LLM vendor '{}'. Supported: groq, openai, gemini, vertex, custom.", text::excerpt(vendor)));
}

}  // namespace parlix::summaries

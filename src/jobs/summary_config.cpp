/*
 * Chooses the backend that writes summaries and builds its configuration from the stored settings.
 * build_summary_llm_config loads the settings, lets vendor_in_use replace "vertex" where it cannot
 * be used, then takes the Vertex, relay or direct vendor path in that order. Failures come back as
 * message text, which config_error_code later turns into a code.
 */
#include "jobs/summary_config.h"

#include "jobs/vertex_job_config.h"

#include <array>
#include <atomic>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/try.h"
#include "jobs/summary_records.h"
#include "speech/transcription_endpoint.h"

namespace parlix::summaries {
namespace {

struct Direct {
  std::string_view vendor, key_name, label;
};
// The order is the order of preference when a vendor stands in for Vertex AI. "custom" has no key
// name, which keeps it out of that choice.
constexpr std::array<Direct, 4> kDirect{{{"groq", "groq", "Groq"},
                                         {"openai", "openai", "OpenAI"},
                                         {"gemini", "gemini", "Gemini"},
                                         {"custom", "", "custom endpoint"}}};
constexpr std::string_view kMissingKeyEnd = " API key configured. Add it in Settings → API Keys.";

const Direct* direct_vendor(std::string_view vendor) {
  for (const auto& direct : kDirect)
    if (direct.vendor == vendor) return &direct;
  return nullptr;
}

std::string stored_key(const settings::SettingsFile& settings, std::string_view name) {
  if (name.empty()) return {};
  // A missing key and an empty one look the same to callers.
  return settings.credentials().get_key(name).value_or("");
}

// "vertex" needs a Google Cloud project (or the relay). Without one, a user who stored only a
// chat vendor's key (as the help asks) is summarised by that vendor: Groq, OpenAI, then Gemini.
std::string vendor_in_use(const settings::SettingsFile& settings, const settings::Settings& s,
                          std::string_view vendor) {
  if (vendor != "vertex" || !text::trim(s.vertex_project_id).empty()) return std::string(vendor);
  if (transcription::relay_token_in_force(s, settings.credentials())) return std::string(vendor);
  for (const auto& direct : kDirect) {
    if (direct.key_name.empty() || stored_key(settings, direct.key_name).empty()) continue;
    // One flag for the whole process, so the notice is logged once, not for every summary;
    // exchange lets a single thread win.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      log::line(kLogTag, "no Google Cloud project is set; summarising with {} instead of Vertex AI", direct.label);
    return std::string(direct.vendor);
  }
  // No key is stored either, so "vertex" stays and the Vertex path decides the outcome.
  return std::string(vendor);
}

}  // namespace

std::expected<vertex::VertexConfig, std::string> job_vertex_config(const settings::SettingsFile& settings,
                                                                   std::string_view model, std::string_view region) {
  return upgrades::build_upgrade_vertex_config(settings, model, region);
}

const std::string& SummaryChoice::model() const {
  // The explicit return type keeps this a reference into backend rather than a copy, valid as long
  // as the SummaryChoice is.
  return std::visit([](const auto& config) -> const std::string& { return config.model; }, backend);
}

std::expected<SummaryChoice, std::string> build_summary_llm_config(const settings::SettingsFile& settings,
                                                                   std::string_view vendor, std::string_view model) {
  const auto loaded = settings.load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  const std::string used = vendor_in_use(settings, *loaded, vendor);
  const bool stands_in = used != vendor;
  // A model chosen for Vertex AI means nothing to the vendor that stands in for it.
  if (stands_in) model = {};
  if (used == "vertex") {
    // An empty model falls back to the upgrade model of the settings, and an empty region to
    // "global".
    const std::string vertex_model = model.empty() ? loaded->upgrade_model : std::string(model);
    const std::string region = loaded->upgrade_region.empty() ? "global" : loaded->upgrade_region;
    auto config = TRY(job_vertex_config(settings, vertex_model, region));
    return SummaryChoice{used, SummaryBackend(std::move(config))};
  }
  // Comes before the vendor lookup, so a relay token in force wins over a stored key of a direct
  // vendor. "vertex" has already returned above.
  if (const auto token = transcription::relay_token_in_force(*loaded, settings.credentials())) {
    return SummaryChoice{"relay", SummaryBackend(transcription::VendorConfig::for_relay_llm(*token, model))};
  }
  const Direct* direct = direct_vendor(used);
  if (!direct) {
    return std::unexpected(
        fmt::format("Unknown LLM vendor '{}'. Supported: groq, openai, gemini, vertex, custom.", text::excerpt(used)));
  }
  const std::string key = stored_key(settings, direct->key_name);
  // A custom endpoint may go without a key; stored_key always gives an empty one for it.
  if (key.empty() && used != "custom") return std::unexpected(fmt::format("No {}{}", direct->label, kMissingKeyEnd));
  return SummaryChoice{used,
                       SummaryBackend(transcription::VendorConfig::for_llm(used, key, model, loaded->custom_llm_url,
                                                                           loaded->custom_llm_model)),
                       stands_in};
}

std::string_view config_error_code(std::string_view message) {
  // Recognises the message built above by its start and its shared ending, so a change of that
  // wording must keep both in step. "No Groq API key configured…" gives chat_key_missing; other
  // texts go to the upgrade jobs' own mapping.
  if (message.starts_with("No ") && message.ends_with(kMissingKeyEnd)) return "chat_key_missing";
  return upgrades::config_error_code(message);
}

}  // namespace parlix::summaries

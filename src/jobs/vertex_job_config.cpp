/*
 * Picks where a Vertex job sends its requests: the settings are loaded, a relay token in force
 * decides for the relay, and without one the user's own project id is used. Failures travel as
 * plain text, which config_error_code later turns into a code.
 */
#include "jobs/vertex_job_config.h"

#include "base/text.h"
#include "speech/transcription_endpoint.h"
#include "speech/vendor_config.h"

namespace parlix::upgrades {

std::string relay_vertex_base_url() { return transcription::relay_route("google-vertex-ai"); }

std::expected<vertex::VertexConfig, std::string> build_upgrade_vertex_config(const settings::SettingsFile& settings,
                                                                             std::string_view model,
                                                                             std::string_view region) {
  auto loaded = settings.load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  if (auto token = transcription::relay_token_in_force(*loaded, settings.credentials())) {
    return vertex::VertexConfig::relay(std::string(kRelayProject), std::string(region), std::string(model),
                                       relay_vertex_base_url(), std::move(*token));
  }
  // Checked after the relay branch, since the relay brings its own project; an id of blanks counts
  // as missing.
  if (text::trim(loaded->vertex_project_id).empty()) return std::unexpected(std::string(kNoProjectMessage));
  return vertex::VertexConfig{loaded->vertex_project_id, std::string(region), std::string(model), std::nullopt,
                              std::nullopt};
}

std::string_view config_error_code(std::string_view message) {
  // Compares the whole text, so kNoProjectMessage must arrive unaltered: with a prefix added it
  // would yield "config".
  return message == kNoProjectMessage ? "vertex_project_missing" : "config";
}

ConfigBuilder vertex_config_builder(std::shared_ptr<const settings::SettingsFile> settings) {
  return [settings = std::move(settings)](std::string_view model, std::string_view region) {
    return build_upgrade_vertex_config(*settings, model, region);
  };
}

}  // namespace parlix::upgrades

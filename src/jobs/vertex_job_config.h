#pragma once
// The Vertex AI target of a background job, from the settings and the credential store as they
// stand at the call: through the relay gateway when the relay is on and its token is stored,
// else the user's own Google Cloud project.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "library/settings_file.h"
#include "speech/vertex_error.h"

namespace parlix::upgrades {

inline constexpr std::string_view kRelayProject = "ondrel-prod";
inline constexpr std::string_view kNoProjectMessage =
    "BYOK Vertex mode requires your own Google Cloud project. Set 'vertex_project_id' in settings (Settings → "
    "Advanced → Vertex Project ID) or enable the managed relay (Settings → Cloudflare relay).";

// Takes a model and a region; gives the target or the text of what is missing.
using ConfigBuilder =
    std::function<std::expected<vertex::VertexConfig, std::string>(std::string_view model, std::string_view region)>;

// "<gateway>/v1/<account id>/ondrel/google-vertex-ai"
std::string relay_vertex_base_url();

std::expected<vertex::VertexConfig, std::string> build_upgrade_vertex_config(const settings::SettingsFile& settings,
                                                                             std::string_view model,
                                                                             std::string_view region);

// The job's error code for a failed configuration: "vertex_project_missing" when no Google Cloud
// project is set (the page words that in the user's language), else "config".
std::string_view config_error_code(std::string_view message);

// build_upgrade_vertex_config bound to one settings file, for the workers.
ConfigBuilder vertex_config_builder(std::shared_ptr<const settings::SettingsFile> settings);

}  // namespace parlix::upgrades

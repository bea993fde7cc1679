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

// Takes a model and a region; gives the target or the text of what is missing.
using ConfigBuilder =
    std::function<std::expected<vertex::VertexConfig, std::string>(std::string_view model, std::string_view region)>;

// "<gateway>/v1/<account id>/ondrel/google-vertex-ai"
std::string relay_vertex_base_url();

std::expected<vertex::VertexConfig, std::string> build_upgrade_vertex_config(const settings::SettingsFile& settings,
                                                                            std::string_view model,
                                                                            std::string_view region);

// build_upgrade_vertex_config bound to one settings file, for the workers.
ConfigBuilder vertex_config_builder(std::shared_ptr<const settings::SettingsFile> settings);

}  // namespace parlix::upgrades

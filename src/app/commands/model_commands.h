#pragma once
// The page's commands that reach outside services: list_llm_models, fetch_model_presets,
// refresh_prompt_cache, smoke_test_pipeline.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"
#include "base/json.h"

namespace parlix::app::commands {

void register_model_commands(CommandDispatcher& dispatcher, const SharedContext& context);

struct ModelInfo {
  std::string id;
  std::optional<std::string> display_name;  // Gemini only
  bool operator==(const ModelInfo&) const = default;
};

// The models of one vendor's list reply ("groq", "openai", "gemini"), filtered and sorted.
std::vector<ModelInfo> models_from_reply(std::string_view vendor, const json::Json& body);

// "No speech-to-text credentials are stored"
inline constexpr std::string_view kNoTranscriptionCredentials = "No speech-to-text credentials are stored";

}  // namespace parlix::app::commands

#pragma once
// The page's import commands: pick_audio_file and upload_audio_for_transcription.
#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"

namespace parlix::app::commands {

void register_import_commands(CommandDispatcher& dispatcher, const SharedContext& context);

}  // namespace parlix::app::commands

#pragma once
// The page's meeting-recording commands: toggle_recording, start_recording, stop_recording,
// pause_recording, resume_recording, is_recording_paused, get_recording_state,
// force_reset_recording, acknowledge_recording_cap and get_audio_devices. All but the device
// list act on the one recording state of the context; what the page sees of the recording
// itself comes from the recording thread's events.
#include "app/commands/command_context.h"
#include "app/commands/command_dispatcher.h"

namespace parlix::app::commands {

void register_recording_commands(CommandDispatcher& dispatcher, const SharedContext& context);

}  // namespace parlix::app::commands

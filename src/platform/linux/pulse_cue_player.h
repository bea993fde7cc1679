#pragma once
// Cue sounds through PulseAudio: each play gets its own playback stream on a detached thread,
// fed from the caller's bytes (which live for the process).
#include <memory>

#include "platform/cue_player.h"

namespace parlix::platform {

std::shared_ptr<CuePlayer> make_pulse_cue_player();

}  // namespace parlix::platform

#pragma once
// Cue sounds through PulseAudio: each play gets its own playback stream on the process's one
// connection, fed on a detached thread from the caller's bytes (which live for the process).
#include <memory>

#include "platform/cue_player.h"

namespace parlix::platform {

namespace pulse {
class Context;
}

std::shared_ptr<CuePlayer> make_pulse_cue_player(std::shared_ptr<pulse::Context> pulse);

}  // namespace parlix::platform

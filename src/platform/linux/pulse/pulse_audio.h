#pragma once
// The PulseAudio backends of AudioInput (sources that are not monitors; outputs are sinks) and
// SystemAudio (the monitor of the default sink), both on the process's one connection.
#include <memory>

#include "platform/audio_input.h"
#include "platform/system_audio.h"

namespace parlix::platform {

namespace pulse {
class Context;
}

std::shared_ptr<AudioInput> make_pulse_audio_input(std::shared_ptr<pulse::Context> context);
std::shared_ptr<SystemAudio> make_pulse_system_audio(std::shared_ptr<pulse::Context> context);

}  // namespace parlix::platform

#pragma once
// The PulseAudio backends of AudioInput (sources that are not monitors; outputs are sinks) and
// SystemAudio (the monitor of the default sink).
#include <memory>

#include "platform/audio_input.h"
#include "platform/system_audio.h"

namespace parlix::platform {

std::shared_ptr<AudioInput> make_pulse_audio_input();
std::shared_ptr<SystemAudio> make_pulse_system_audio();

}  // namespace parlix::platform

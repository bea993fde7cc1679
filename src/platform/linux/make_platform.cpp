#include "platform/platform.h"

#include "platform/linux/pulse_audio.h"

namespace parlix::platform {

Platform make_linux_platform() {
  Platform p;
  p.audio_input = make_pulse_audio_input();
  p.system_audio = make_pulse_system_audio();
  return p;
}

}  // namespace parlix::platform

#include "platform/platform.h"

#include "platform/fake/fake_audio.h"

namespace parlix::platform {

Platform make_fake_platform() {
  Platform p;
  p.audio_input = std::make_shared<fake::FakeAudioInput>();
  p.system_audio = std::make_shared<fake::FakeSystemAudio>();
  return p;
}

}  // namespace parlix::platform

/*
 * Builds a Platform from fakes. Each call makes new objects, so what a test records or scripts on
 * one platform's fakes in this directory does not show up in another's.
 */
#include "platform/fake/fake_file_chooser.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/platform.h"

#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_color_scheme.h"
#include "platform/fake/fake_cue_player.h"
#include "platform/fake/fake_desktop_settings.h"
#include "platform/fake/fake_file_reveal.h"
#include "platform/fake/fake_global_keys.h"
#include "platform/fake/fake_notifier.h"
#include "platform/fake/fake_paste_target.h"
#include "platform/fake/fake_permission_probe.h"
#include "platform/fake/fake_process_control.h"

namespace parlix::platform {

Platform make_fake_platform() {
  Platform p;
  p.credentials = std::make_shared<fake::MemoryCredentialStore>();
  p.file_chooser = std::make_shared<fake::FakeFileChooser>();
  p.audio_input = std::make_shared<fake::FakeAudioInput>();
  p.system_audio = std::make_shared<fake::FakeSystemAudio>();
  p.paste_target = std::make_shared<fake::FakePasteTarget>();
  p.cue_player = std::make_shared<fake::FakeCuePlayer>();
  // Uses the default source name, so backend() and the watches report "test keys".
  p.global_keys = std::make_shared<fake::FakeGlobalKeys>();
  p.file_reveal = std::make_shared<fake::FakeFileReveal>();
  // Starts with both key routes on X11 and with microphone and system audio available; a test has
  // to take them away to reach the denied paths.
  p.permission_probe = std::make_shared<fake::FakePermissionProbe>();
  p.desktop_settings = std::make_shared<fake::FakeDesktopSettings>();
  p.color_scheme = std::make_shared<fake::FakeColorScheme>();
  p.notifier = std::make_shared<fake::FakeNotifier>();
  // Its replace() returns an error text, so callers run on past the call.
  p.process_control = std::make_shared<fake::FakeProcessControl>();
  return p;
}

}  // namespace parlix::platform

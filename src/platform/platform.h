#pragma once
// The bundle of operating-system facilities the core uses. Built once, real or fake, by the
// factories below; nothing else chooses a backend. Each issue that adds a facility adds one
// member here, its interface in src/platform/<facility>.h, a backend in linux/ and a fake
// in fake/.
#include <memory>
#include <stop_token>

#include "platform/audio_input.h"
#include "platform/color_scheme.h"
#include "platform/credential_store.h"
#include "platform/cue_player.h"
#include "platform/desktop_settings.h"
#include "platform/file_chooser.h"
#include "platform/file_reveal.h"
#include "platform/global_keys.h"
#include "platform/notifier.h"
#include "platform/paste_target.h"
#include "platform/permission_probe.h"
#include "platform/process_control.h"
#include "platform/system_audio.h"

namespace parlix::platform {

struct Platform {
  // Secrets (API keys, relay token, account credential) under the service "parlix".
  std::shared_ptr<CredentialStore> credentials;
  // Folder and file dialogs (blocking; call from a worker thread).
  std::shared_ptr<FileChooser> file_chooser;
  // Microphones and output devices, and capture from a microphone.
  std::shared_ptr<AudioInput> audio_input;
  // The computer's own sound output (the default sink's monitor).
  std::shared_ptr<SystemAudio> system_audio;
  // Clipboard and synthetic key presses, for pasting at the cursor.
  std::shared_ptr<PasteTarget> paste_target;
  // Cue sounds played without waiting.
  std::shared_ptr<CuePlayer> cue_player;
  // The system-wide keyboard, for the hotkeys.
  std::shared_ptr<GlobalKeys> global_keys;
  // Shows a file in the file manager.
  std::shared_ptr<FileReveal> file_reveal;
  // What the privacy permissions stand for: keyboard control, a microphone, system sound.
  std::shared_ptr<PermissionProbe> permission_probe;
  // The desktop's sound and keyboard settings.
  std::shared_ptr<DesktopSettings> desktop_settings;
  // The desktop's light or dark preference (main thread only).
  std::shared_ptr<ColorSchemeSetting> color_scheme;
  // Desktop notifications.
  std::shared_ptr<Notifier> notifier;
  // The running executable, and starting it anew in place of this process.
  std::shared_ptr<ProcessControl> process_control;
};

// Real Linux backends. `shutdown` is the process's shutdown: what waits for the desktop (a
// dialog's answer) stops waiting when it is stopped.
Platform make_linux_platform(std::stop_token shutdown = {});
// In-memory fakes for tests and the test host.
Platform make_fake_platform();

}  // namespace parlix::platform

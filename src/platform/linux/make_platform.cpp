#include "platform/linux/secret_service_store.h"
#include "platform/linux/gtk_file_chooser.h"
#include "platform/platform.h"

#include "platform/linux/desktop_permission_probe.h"
#include "platform/linux/desktop_settings_launcher.h"
#include "platform/linux/exec_process_control.h"
#include "platform/linux/file_manager_reveal.h"
#include "platform/linux/libnotify_notifier.h"
#include "platform/linux/pulse.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/pulse_cue_player.h"
#include "platform/linux/x11_global_keys.h"
#include "platform/linux/x11_paste_target.h"

namespace parlix::platform {

Platform make_linux_platform(std::stop_token shutdown) {
  Platform p;
  // One sound-server connection for the process, made on first use; the facilities on it own it.
  auto pulse = std::make_shared<pulse::Context>(std::string(), shutdown);
  p.credentials = make_secret_service_store();
  p.file_chooser = make_gtk_file_chooser(post_to_default_main_context(), shutdown);
  p.audio_input = make_pulse_audio_input(pulse);
  p.system_audio = make_pulse_system_audio(pulse);
  p.paste_target = make_x11_paste_target(post_to_default_main_context());
  p.cue_player = make_pulse_cue_player(pulse);
  p.global_keys = make_x11_global_keys();
  p.file_reveal = make_file_manager_reveal();
  p.permission_probe = make_desktop_permission_probe(pulse);
  p.desktop_settings = make_desktop_settings_launcher();
  p.notifier = make_libnotify_notifier();
  p.process_control = make_exec_process_control();
  return p;
}

}  // namespace parlix::platform

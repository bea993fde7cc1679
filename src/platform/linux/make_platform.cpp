/*
 * Fills a Platform with the Linux facilities. The environment is read once and turned into a
 * session, which selects the X11 or the Wayland implementation of the hotkeys and the paste
 * target. The permission probe is handed the session as well, while the remaining facilities are
 * made without it. Audio input, system audio, cue player and probe share one sound context. The
 * key routes are logged through the probe, so it has to be made before that call.
 */
#include "platform/linux/desktop/gtk_file_chooser.h"
#include "platform/linux/desktop/secret_service_store.h"
#include "platform/platform.h"

#include "base/log.h"
#include "platform/linux/desktop/desktop_session.h"
#include "platform/linux/desktop/desktop_settings_launcher.h"
#include "platform/linux/desktop/exec_process_control.h"
#include "platform/linux/desktop/file_manager_reveal.h"
#include "platform/linux/desktop/libnotify_notifier.h"
#include "platform/linux/desktop_permission_probe.h"
#include "platform/linux/portal/appearance_portal.h"
#include "platform/linux/pulse/pulse.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_cue_player.h"
#include "platform/linux/wayland/wayland_global_keys.h"
#include "platform/linux/wayland/wayland_paste_target.h"
#include "platform/linux/x11/x11_global_keys.h"
#include "platform/linux/x11/x11_paste_target.h"

namespace parlix::platform {
namespace {

// The view points into the optional's string, so the optional must outlive it. A variable set to
// nothing shows as empty, not as "(unset)".
std::string_view shown(const std::optional<std::string>& value) { return value ? std::string_view(*value) : "(unset)"; }

void log_session(const DesktopSession& session, const SessionEnvironment& env) {
  log::line("PLATFORM",
            "Desktop session: {} (XDG_SESSION_TYPE={} XDG_CURRENT_DESKTOP={} WAYLAND_DISPLAY={} DISPLAY={})",
            describe(session), shown(env.session_type), shown(env.current_desktop), shown(env.wayland_display),
            shown(env.display));
}

// The hotkeys' keyboard for the session. Each Wayland desktop gets its own branch here.
std::shared_ptr<GlobalKeys> make_session_global_keys(const DesktopSession& session) {
  // With no default case, a compiler can warn when a new SessionKind is not handled here.
  switch (session.kind) {
    case SessionKind::x11: return make_x11_global_keys();
    case SessionKind::wayland: return make_wayland_global_keys(session.desktop);
  }
  // Reached only by a value outside the enumerators.
  return make_x11_global_keys();
}

// The clipboard and the paste keys for the session.
std::shared_ptr<PasteTarget> make_session_paste_target(const DesktopSession& session, PostToMain post) {
  // Only the X11 target takes the function that posts to the main thread; the Wayland one is built
  // from an environment read for the session's desktop.
  switch (session.kind) {
    case SessionKind::x11: return make_x11_paste_target(std::move(post));
    case SessionKind::wayland: return make_wayland_paste_target(read_wayland_paste_environment(session.desktop));
  }
  return make_x11_paste_target(std::move(post));
}

}  // namespace

// The same stop token goes to the sound context, the secret store and the file chooser, so one
// stop request is visible to all three.
Platform make_linux_platform(std::stop_token shutdown) {
  const SessionEnvironment env = read_session_environment();
  const DesktopSession session = choose_desktop_session(env);
  // Logs the values the choice was made from, since both come from the same env.
  log_session(session, env);
  Platform p;
  // One sound-server connection for the process, made on first use; the facilities on it own it.
  auto pulse = std::make_shared<pulse::Context>(std::string(), shutdown);
  p.credentials = make_secret_service_store("parlix", shutdown);
  p.file_chooser = make_gtk_file_chooser(post_to_default_main_context(), shutdown);
  p.audio_input = make_pulse_audio_input(pulse);
  p.system_audio = make_pulse_system_audio(pulse);
  p.paste_target = make_session_paste_target(session, post_to_default_main_context());
  p.cue_player = make_pulse_cue_player(pulse);
  p.global_keys = make_session_global_keys(session);
  p.file_reveal = make_file_manager_reveal();
  p.permission_probe = make_desktop_permission_probe(pulse, session);
  // What the hotkeys and the paste can count on in this session, once.
  log_key_routes_in_background(p.permission_probe);
  p.desktop_settings = make_desktop_settings_launcher();
  p.color_scheme = make_appearance_portal();
  p.notifier = make_libnotify_notifier();
  p.process_control = make_exec_process_control();
  return p;
}

}  // namespace parlix::platform

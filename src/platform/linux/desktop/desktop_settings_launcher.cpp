/*
 * Starts a desktop's settings application on its sound or keyboard page. open() picks a candidate
 * table by pane, and start_first_installed walks it in order, moving on when a program is not on
 * PATH or its spawn fails. The tables are constant and the launcher keeps no state, so calls do
 * not depend on one another.
 */
#include "platform/linux/desktop/desktop_settings_launcher.h"

#include <glib.h>

#include <array>
#include <span>
#include <vector>

#include "base/log.h"

namespace parlix::platform {
namespace {

struct Launch {
  const char* program;
  const char* argument;  // null: none
};

// In order of preference; the first one installed is started.
constexpr std::array kSound{
    Launch{"gnome-control-center", "sound"}, Launch{"systemsettings", "kcm_pulseaudio"},
    Launch{"cinnamon-settings", "sound"},    Launch{"mate-volume-control", nullptr},
    Launch{"pavucontrol", nullptr},
};
constexpr std::array kKeyboard{
    Launch{"gnome-control-center", "keyboard"},  Launch{"systemsettings", "kcm_keys"},
    Launch{"cinnamon-settings", "keyboard"},     Launch{"xfce4-keyboard-settings", nullptr},
    Launch{"mate-keyboard-properties", nullptr},
};

// True means a process was started, not that its window appeared; false means no candidate could
// be started.
bool start_first_installed(std::span<const Launch> candidates) {
  for (const Launch& l : candidates) {
    gchar* path = g_find_program_in_path(l.program);
    if (!path) continue;
    // The resolved path serves as argv[0] and as the file to run, since the spawn is not told to
    // search PATH.
    std::vector<gchar*> argv{path};
    if (l.argument) argv.push_back(const_cast<gchar*>(l.argument));
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Without DO_NOT_REAP_CHILD GLib detaches the child, so it never lingers as a zombie.
    const gboolean started =
        g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &error);
    if (!started) log::line("PERMS", "cannot start {}: {}", l.program, error ? error->message : "unknown error");
    g_clear_error(&error);
    // Freed only after the spawn, because argv holds this same pointer, not a copy.
    g_free(path);
    if (started) return true;
  }
  return false;
}

class DesktopSettingsLauncher final : public DesktopSettings {
 public:
  bool open(SettingsPane pane) override {
    // Every pane other than sound gets the keyboard table.
    return start_first_installed(pane == SettingsPane::sound ? std::span<const Launch>(kSound)
                                                             : std::span<const Launch>(kKeyboard));
  }
};

}  // namespace

std::shared_ptr<DesktopSettings> make_desktop_settings_launcher() {
  return std::make_shared<DesktopSettingsLauncher>();
}

}  // namespace parlix::platform

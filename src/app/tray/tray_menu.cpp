/*
 * Builds the menu entries from settings, recording state and knowledge of the shortcuts, and maps
 * a chosen id back to an action. build_menu picks the labels and formats the shortcuts line;
 * linux_key_names rewrites the stored keys for it. The ids given out in build_menu and those
 * tested in menu_choice must stay the same strings, or an entry does nothing when chosen.
 */
#include "app/tray/tray_menu.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/languages.h"
#include "base/text.h"

namespace parlix::tray {

const MenuLabels& menu_labels(std::string_view language) {
  static constexpr MenuLabels kDutch{"Open Parlix",     "Start opname", "Stop opname",
                                     "Instellingen...", "Afsluiten",    "niet ingesteld"};
  // Spanish shares the Dutch labels. The table is static, so the label views stay valid after the
  // call.
  static constexpr languages::Texts<MenuLabels> kLabels{
      .nl = kDutch,
      .en = {"Open Parlix", "Start recording", "Stop recording", "Settings...", "Quit", "not set"},
      .de = {"Parlix öffnen", "Aufnahme starten", "Aufnahme stoppen", "Einstellungen...", "Beenden",
             "nicht festgelegt"},
      .fr = {"Ouvrir Parlix", "Démarrer l'enregistrement", "Arrêter l'enregistrement", "Paramètres...", "Quitter",
             "non défini"},
      .es = kDutch,
  };
  return kLabels.pick(language, languages::Language::nl);
}

std::string linux_key_names(std::string_view hotkey) {
  // The same names the page shows on its key caps.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Cmd", "Super"}, {"Win", "Super"}, {"Option", "Alt"}};
  std::string out;
  std::size_t start = 0;
  // Runs once more when start equals the size, which handles an empty text or a trailing plus;
  // start then passes the size and the loop ends. Empty parts are dropped, so "Cmd++A" gives
  // "Super+A".
  while (start <= hotkey.size()) {
    const std::size_t end = std::min(hotkey.find('+', start), hotkey.size());
    std::string_view part = text::trim(hotkey.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    // The match is exact and case-sensitive. No shown name is itself a stored one, so a replaced
    // part is not replaced again.
    for (const auto& [stored, shown] : kNames)
      if (part == stored) part = shown;
    if (!out.empty()) out += '+';
    out += part;
  }
  return out;
}

std::string shortcuts_line(std::string_view push_to_talk, std::string_view toggle) {
  return fmt::format("PTT: {}  |  Toggle: {}", linux_key_names(push_to_talk), linux_key_names(toggle));
}

ShortcutKeys shortcut_keys(bool hotkeys_read, bool desktop_binds_hotkey_keys) {
  return hotkeys_read || desktop_binds_hotkey_keys ? ShortcutKeys::named : ShortcutKeys::not_set;
}

std::vector<MenuEntry> build_menu(const settings::Settings& settings, bool recording, ShortcutKeys keys) {
  const MenuLabels& labels = menu_labels(settings.language);
  // The not-set label also passes through linux_key_names, which leaves it alone because it holds
  // no plus sign and is no key name.
  const std::string shortcuts = keys == ShortcutKeys::named
                                    ? shortcuts_line(settings.hotkey_push_to_talk, settings.hotkey_toggle)
                                    : shortcuts_line(labels.not_set, labels.not_set);
  const auto item = [](std::string_view id, std::string label, bool enabled = true) {
    return MenuEntry{MenuEntry::Kind::item, std::string(id), std::move(label), enabled};
  };
  const MenuEntry separator{MenuEntry::Kind::separator, "", "", true};
  // The toggle entry keeps one id in both states; only its label follows recording.
  return {
      item("show", std::string(labels.open)),
      separator,
      item("toggle", std::string(recording ? labels.stop : labels.start)),
      item("shortcuts_label", shortcuts, false),
      separator,
      item("settings", std::string(labels.settings)),
      separator,
      item("quit", std::string(labels.quit)),
  };
}

// The disabled shortcuts line, a separator's empty id and unknown ids all give none.
MenuChoice menu_choice(std::string_view id) {
  if (id == "show") return MenuChoice::show;
  if (id == "toggle") return MenuChoice::toggle;
  if (id == "settings") return MenuChoice::settings;
  if (id == "quit") return MenuChoice::quit;
  return MenuChoice::none;
}

}  // namespace parlix::tray

#include "app/tray/tray_menu.h"

#include <fmt/format.h>

namespace parlix::tray {

const MenuLabels& menu_labels(std::string_view language) {
  static const MenuLabels en{"Open Parlix", "Start recording", "Stop recording", "Settings...", "Quit"};
  static const MenuLabels de{"Parlix öffnen", "Aufnahme starten", "Aufnahme stoppen", "Einstellungen...", "Beenden"};
  static const MenuLabels fr{"Ouvrir Parlix", "Démarrer l'enregistrement", "Arrêter l'enregistrement",
                             "Paramètres...", "Quitter"};
  static const MenuLabels nl{"Open Parlix", "Start opname", "Stop opname", "Instellingen...", "Afsluiten"};
  if (language == "en") return en;
  if (language == "de") return de;
  if (language == "fr") return fr;
  return nl;
}

std::string shortcuts_line(std::string_view push_to_talk, std::string_view toggle) {
  return fmt::format("PTT: {}  |  Toggle: {}", push_to_talk, toggle);
}

std::vector<MenuEntry> build_menu(const settings::Settings& settings, bool recording) {
  const MenuLabels& labels = menu_labels(settings.language);
  const auto item = [](std::string_view id, std::string label, bool enabled = true) {
    return MenuEntry{MenuEntry::Kind::item, std::string(id), std::move(label), enabled};
  };
  const MenuEntry separator{MenuEntry::Kind::separator, "", "", true};
  return {
      item("show", std::string(labels.open)),
      separator,
      item("toggle", std::string(recording ? labels.stop : labels.start)),
      item("shortcuts_label", shortcuts_line(settings.hotkey_push_to_talk, settings.hotkey_toggle), false),
      separator,
      item("settings", std::string(labels.settings)),
      separator,
      item("quit", std::string(labels.quit)),
  };
}

MenuChoice menu_choice(std::string_view id) {
  if (id == "show") return MenuChoice::show;
  if (id == "toggle") return MenuChoice::toggle;
  if (id == "settings") return MenuChoice::settings;
  if (id == "quit") return MenuChoice::quit;
  return MenuChoice::none;
}

}  // namespace parlix::tray

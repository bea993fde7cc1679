/*
 * These tests fix the tray menu that is built from the settings: its entries and their order, the
 * language of the labels, and how stored hotkeys are spelled in the shortcuts line. Each test
 * starts from default settings, changes a field or two and reads entries by index, so the
 * positions are part of what is checked. The ids found on the entries are also what the
 * menu_choice lookup takes to tell what was picked.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/tray/tray_menu.h"

namespace parlix::tray {
namespace {

TEST(TrayMenu, EightEntriesInTheSettingsLanguage) {
  settings::Settings s;
  s.language = "de";
  const auto menu = build_menu(s, true);
  ASSERT_EQ(menu.size(), 8u);
  // A separator has an empty id, so this one list fixes the ids, the kinds and the one entry that
  // is not enabled.
  const std::string ids[] = {"show", "", "toggle", "shortcuts_label", "", "settings", "", "quit"};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].id, ids[i]);
    EXPECT_EQ(menu[i].kind == MenuEntry::Kind::separator, ids[i].empty());
    EXPECT_EQ(menu[i].enabled, ids[i] != "shortcuts_label");
  }
  EXPECT_EQ(menu[0].label, "Parlix öffnen");
  EXPECT_EQ(menu[2].label, "Aufnahme stoppen");
  // No hotkey was set above, so these are the default keys of the settings.
  EXPECT_EQ(menu[3].label, "PTT: Super+Alt  |  Toggle: Alt+R");
  EXPECT_EQ(menu[5].label, "Einstellungen...");
  EXPECT_EQ(build_menu(s, false)[2].label, "Aufnahme starten");

  // A language without labels of its own gets the Dutch ones. That holds for "auto" and also for
  // "EN", because the language code is matched with its case.
  const std::pair<std::string_view, std::string_view> quits[] = {{"en", "Quit"},        {"fr", "Quitter"},
                                                                 {"nl", "Afsluiten"},   {"es", "Afsluiten"},
                                                                 {"auto", "Afsluiten"}, {"EN", "Afsluiten"}};
  for (const auto& [language, quit] : quits) {
    SCOPED_TRACE(language);
    s.language = std::string(language);
    EXPECT_EQ(build_menu(s, false)[7].label, quit);
  }
  EXPECT_EQ(menu_labels("fr").start, "Démarrer l'enregistrement");
  EXPECT_EQ(menu_choice("toggle"), MenuChoice::toggle);
  EXPECT_EQ(menu_choice("shortcuts_label"), MenuChoice::none);
  // "Quit" is a label here and not an id, and ids match with their case.
  EXPECT_EQ(menu_choice("Quit"), MenuChoice::none);
}

TEST(TrayMenu, ShortcutsLineNamesTheKeysAsOnALinuxKeyboard) {
  // Only whole key names are exchanged, so "Optional" stays although it begins with "Option".
  // Blanks around the plus are dropped: "Super + Option" becomes "Super+Alt".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Cmd+Option", "Super+Alt"},     {"Cmd+Shift+Space", "Super+Shift+Space"},
      {"Cmd+Ctrl", "Super+Ctrl"},      {"Win+Alt+R", "Super+Alt+R"},
      {"Super + Option", "Super+Alt"}, {"Ctrl+Shift+F5", "Ctrl+Shift+F5"},
      {"Optional", "Optional"},        {"", ""},
  };
  for (const auto& [stored, shown] : cases) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(linux_key_names(stored), shown);
  }
  settings::Settings s;
  s.hotkey_push_to_talk = "Cmd+Shift";
  s.hotkey_toggle = "Option+R";
  EXPECT_EQ(build_menu(s, false)[3].label, "PTT: Super+Shift  |  Toggle: Alt+R");
}

// Where the hotkeys cannot be read, the menu names keys only where the desktop binds the same ones.
TEST(TrayMenu, ShortcutsLineSaysWhenNoShortcutIsKnownToWork) {
  settings::Settings s;
  const struct {
    bool read;
    bool desktop_binds_them;
    std::string_view language;
    std::string_view line;
  } cases[] = {
      {true, false, "en", "PTT: Super+Alt  |  Toggle: Alt+R"},
      {false, true, "en", "PTT: Super+Alt  |  Toggle: Alt+R"},
      {false, false, "en", "PTT: not set  |  Toggle: not set"},
      {false, false, "de", "PTT: nicht festgelegt  |  Toggle: nicht festgelegt"},
      {false, false, "fr", "PTT: non défini  |  Toggle: non défini"},
      {false, false, "es", "PTT: niet ingesteld  |  Toggle: niet ingesteld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.read, c.desktop_binds_them, c.language));
    s.language = std::string(c.language);
    // Either flag alone is enough for the keys to be named; only when both are false does the line
    // say they are not set.
    EXPECT_EQ(build_menu(s, false, shortcut_keys(c.read, c.desktop_binds_them))[3].label, c.line);
  }
}

}  // namespace
}  // namespace parlix::tray

#pragma once
// The tray's menu as data: eight entries in a fixed order, labelled in the language of the
// settings, and what choosing each one means. Free of GTK; the shell turns the entries into
// its menu widgets.
#include <string>
#include <string_view>
#include <vector>

#include "library/settings.h"

namespace parlix::tray {

struct MenuEntry {
  enum class Kind { item, separator };
  Kind kind = Kind::item;
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
};

struct MenuLabels {
  std::string_view open, start, stop, settings, quit;
  std::string_view not_set;  // in the shortcuts line, where no shortcut is known to work
};

// By the exact `language` setting: "en", "de", "fr"; any other value gets the Dutch labels.
const MenuLabels& menu_labels(std::string_view language);

// A stored hotkey text under the names a Linux keyboard gives its keys, as the page shows them:
// "Cmd+Option" reads "Super+Alt"; other keys stay as they are.
std::string linux_key_names(std::string_view hotkey);

// "PTT: <push-to-talk>  |  Toggle: <toggle>" in Linux key names, the same in every language.
std::string shortcuts_line(std::string_view push_to_talk, std::string_view toggle);

// Whether the keys the menu names work here: the hotkeys where they are read, or a desktop's own
// shortcut that binds the same keys (the lines the settings view gives for sway); not_set where
// the hotkeys cannot be read and any desktop shortcut has keys Parlix cannot know.
enum class ShortcutKeys { named, not_set };

// Where the hotkeys cannot be read, the keys that still work (ShortcutKeys above).
ShortcutKeys shortcut_keys(bool hotkeys_read, bool desktop_binds_hotkey_keys);

// show, -, toggle (start or stop), shortcuts_label (disabled), -, settings, -, quit.
std::vector<MenuEntry> build_menu(const settings::Settings& settings, bool recording,
                                  ShortcutKeys keys = ShortcutKeys::named);

enum class MenuChoice { none, show, toggle, settings, quit };
MenuChoice menu_choice(std::string_view id);

}  // namespace parlix::tray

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
};

// By the exact `language` setting: "en", "de", "fr"; any other value gets the Dutch labels.
const MenuLabels& menu_labels(std::string_view language);

// A stored hotkey text under the names a Linux keyboard gives its keys, as the page shows them:
// "Cmd+Option" reads "Super+Alt"; other keys stay as they are.
std::string linux_key_names(std::string_view hotkey);

// "PTT: <push-to-talk>  |  Toggle: <toggle>" in Linux key names, the same in every language.
std::string shortcuts_line(std::string_view push_to_talk, std::string_view toggle);

// show, -, toggle (start or stop), shortcuts_label (disabled), -, settings, -, quit.
std::vector<MenuEntry> build_menu(const settings::Settings& settings, bool recording);

enum class MenuChoice { none, show, toggle, settings, quit };
MenuChoice menu_choice(std::string_view id);

}  // namespace parlix::tray

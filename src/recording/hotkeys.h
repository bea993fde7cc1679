#pragma once
// Hotkey texts of the settings ("Cmd+Shift+Space", "Cmd+Option") as key gestures, and the
// messages the hotkey sources send to the dictation workers.
//
// Key codes are the ANSI-layout virtual key codes the settings have always used (space 49,
// "a" 0, F1 122, ...); the keyboard backend translates them to its own key symbols.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::hotkeys {

struct Modifiers {
  bool cmd = false;
  bool shift = false;
  bool ctrl = false;
  bool option = false;
  bool fn_key = false;

  bool any() const { return cmd || shift || ctrl || option || fn_key; }
  bool operator==(const Modifiers&) const = default;
};

struct ParsedHotkey {
  std::optional<std::uint16_t> key;  // absent: a modifier-only hotkey
  Modifiers modifiers;

  bool operator==(const ParsedHotkey&) const = default;
};

enum class PttEvent { Start, Stop };

// Messages without data, for the re-paste and language channels.
struct Repaste {};
struct LangToggle {};

// Trims, splits at "+", matches each part case-insensitively; unknown parts are ignored (and
// added to `unknown`, lower-cased, when given) and a later key replaces an earlier one. nullopt
// when neither a key nor a modifier was found.
std::optional<ParsedHotkey> parse_hotkey(std::string_view text, std::vector<std::string>* unknown = nullptr);

// "Modifiers { cmd: true, shift: false, ctrl: false, option: false, fn_key: false }"
std::string debug_text(const Modifiers& modifiers);
// "None", or "Some(ParsedHotkey { key: Some(49), modifiers: Modifiers { ... } })"
std::string debug_text(const std::optional<ParsedHotkey>& hotkey);

}  // namespace parlix::hotkeys

/*
 * Parses hotkey texts into a key code plus a modifier set, and formats the result for the log.
 * Each part between plus signs is looked up first among the modifier words and then among the key
 * names, letters and digits. The lookup tables hold lower-case names, so the parser lowers each
 * part before comparing.
 */
#include "recording/hotkeys.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace parlix::hotkeys {
namespace {

// Pairs a spelling with the Modifiers field it sets, so the parser needs no branch for each
// modifier.
struct Word {
  std::string_view word;
  bool Modifiers::*modifier;
};

// "super" and "win": the names Linux and the page's key caps give the same key.
constexpr std::array<Word, 19> kModifierWords{{
    {"cmd", &Modifiers::cmd},           {"command", &Modifiers::cmd},     {"super", &Modifiers::cmd},
    {"win", &Modifiers::cmd},           {"meta", &Modifiers::cmd},        {"\u2318", &Modifiers::cmd},
    {"shift", &Modifiers::shift},       {"\u21e7", &Modifiers::shift},    {"ctrl", &Modifiers::ctrl},
    {"control", &Modifiers::ctrl},      {"\u2303", &Modifiers::ctrl},     {"option", &Modifiers::option},
    {"opt", &Modifiers::option},        {"alt", &Modifiers::option},      {"\u2325", &Modifiers::option},
    {"fn", &Modifiers::fn_key},         {"function", &Modifiers::fn_key}, {"globe", &Modifiers::fn_key},
    {"\U0001F310", &Modifiers::fn_key},
}};

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 18> kNamedKeys{{
    {"space", 49},
    {"spacebar", 49},
    {"enter", 36},
    {"return", 36},
    {"esc", 53},
    {"escape", 53},
    {"tab", 48},
    {"f1", 122},
    {"f2", 120},
    {"f3", 99},
    {"f4", 118},
    {"f5", 96},
    {"f6", 97},
    {"f7", 98},
    {"f8", 100},
    {"f9", 101},
    {"f10", 109},
    {"f11", 103},
}};
constexpr std::uint16_t kF12 = 111;

// a..z
constexpr std::array<std::uint16_t, 26> kLetterCodes{0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                                     45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
// 0..9
constexpr std::array<std::uint16_t, 10> kDigitCodes{29, 18, 19, 20, 21, 23, 22, 26, 28, 25};

// Expects a trimmed, lower-case part; an upper-case letter would find no code.
std::optional<std::uint16_t> key_code(std::string_view part) {
  if (part == "f12") return kF12;
  for (const auto& [name, code] : kNamedKeys)
    if (part == name) return code;
  if (part.size() == 1) {
    const char c = part[0];
    // The codes do not follow the alphabet, so the letter's offset picks the table entry: "c" is
    // index 2 and gives 8.
    if (c >= 'a' && c <= 'z') return kLetterCodes[static_cast<std::size_t>(c - 'a')];
    if (c >= '0' && c <= '9') return kDigitCodes[static_cast<std::size_t>(c - '0')];
  }
  return std::nullopt;
}

}  // namespace

// "Cmd+Shift+Space" sets cmd, then shift; "space" is no modifier word, so it goes to key_code and
// becomes key 49.
std::optional<ParsedHotkey> parse_hotkey(std::string_view text, std::vector<std::string>* unknown) {
  ParsedHotkey hotkey;
  std::string_view rest = text::trim(text);
  if (rest.empty()) return std::nullopt;
  for (;;) {
    const auto plus = rest.find('+');
    // At the last part `plus` is npos, and substr then takes all that is left.
    const std::string part = text::ascii_lower(text::trim(rest.substr(0, plus)));
    // Empty parts are skipped without being reported, so "Cmd++Space" reads like "Cmd+Space". The
    // plus sign itself therefore cannot be named as a key.
    if (!part.empty()) {
      bool matched = false;
      // The assignment sets the modifier and `matched` together. Repeating a modifier, as in
      // "Cmd+Command", changes nothing further.
      for (const auto& w : kModifierWords)
        if (part == w.word) hotkey.modifiers.*(w.modifier) = matched = true;
      if (!matched) {
        if (auto code = key_code(part))
          hotkey.key = code;
        else if (unknown)
          unknown->push_back(part);
      }
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // A text of unknown words alone, such as "Hyper", ends here as no hotkey, though its words were
  // still added to `unknown`.
  if (!hotkey.key && !hotkey.modifiers.any()) return std::nullopt;
  return hotkey;
}

std::string debug_text(const Modifiers& m) {
  // Doubled braces are how fmt writes a literal brace.
  return fmt::format("Modifiers {{ cmd: {}, shift: {}, ctrl: {}, option: {}, fn_key: {} }}", m.cmd, m.shift, m.ctrl,
                     m.option, m.fn_key);
}

std::string debug_text(const std::optional<ParsedHotkey>& hotkey) {
  if (!hotkey) return "None";
  const std::string key = hotkey->key ? fmt::format("Some({})", *hotkey->key) : "None";
  return fmt::format("Some(ParsedHotkey {{ key: {}, modifiers: {} }})", key, debug_text(hotkey->modifiers));
}

}  // namespace parlix::hotkeys

/*
 * Checks how hotkey text becomes a key code and a modifier set, and how CurrentLang switches
 * between two languages. The parser tests are mostly tables: parse_hotkey() gets a text, and its
 * result, the words it dropped or its debug_text() form is compared with the expected value. The
 * language tests call set_from_settings(), toggle() and on_settings_saved() in turn and read the
 * state back through current() and resolve().
 */
#include "recording/hotkeys.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "recording/lang_state.h"

namespace parlix::hotkeys {
namespace {

struct Case {
  const char* text;
  // Empty when the text yields neither a key nor a modifier. A result with modifiers but no key is
  // valid.
  std::optional<ParsedHotkey> expected;
};

// The arguments follow the field order of Modifiers; a swapped pair would still compile, as all of
// them are bool.
Modifiers mods(bool cmd, bool shift, bool ctrl, bool option, bool fn = false) { return {cmd, shift, ctrl, option, fn}; }

TEST(ParseHotkey, Table) {
  // The rows fix these rules: parts are split at "+", trimmed and compared without regard to case,
  // while empty and unknown parts are skipped. When several keys are named the last one wins, so
  // "A+B" gives 11, the code of B. "Cmd+Delete" loses its unknown key and becomes plain Cmd,
  // whereas "F13" has nothing left and gives no hotkey.
  const Case cases[] = {
      {"Cmd+Shift+Space", ParsedHotkey{49, mods(true, true, false, false)}},
      {"  cmd +  SHIFT + space ", ParsedHotkey{49, mods(true, true, false, false)}},
      {"Cmd+Option", ParsedHotkey{std::nullopt, mods(true, false, false, true)}},
      {"Cmd+Delete", ParsedHotkey{std::nullopt, mods(true, false, false, false)}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Hello", std::nullopt},
      {"+++", std::nullopt},
      {"A+B", ParsedHotkey{11, {}}},
      {"Alt+R", ParsedHotkey{15, mods(false, false, false, true)}},
      {"ctrl++z", ParsedHotkey{6, mods(false, false, true, false)}},
      {"\u2318\u21e7+F12", ParsedHotkey{111, {}}},  // not separated by "+": one unknown part, then F12
      {"\u2318+\u21e7+\u2303+\u2325+\U0001F310", ParsedHotkey{std::nullopt, mods(true, true, true, true, true)}},
      {"Control+Opt+Meta+Command", ParsedHotkey{std::nullopt, mods(true, false, true, true)}},
      {"fn+F1", ParsedHotkey{122, mods(false, false, false, false, true)}},
      {"Globe+Function+f5", ParsedHotkey{96, mods(false, false, false, false, true)}},
      {"Shift+Return", ParsedHotkey{36, mods(false, true, false, false)}},
      {"Enter+Esc", ParsedHotkey{53, {}}},
      {"escape+tab", ParsedHotkey{48, {}}},
      {"Cmd+Spacebar", ParsedHotkey{49, mods(true, false, false, false)}},
      {"Cmd+0", ParsedHotkey{29, mods(true, false, false, false)}},
      {"Cmd+9", ParsedHotkey{25, mods(true, false, false, false)}},
      {"Cmd+m", ParsedHotkey{46, mods(true, false, false, false)}},
      {"Cmd+é", ParsedHotkey{std::nullopt, mods(true, false, false, false)}},
      {"F13", std::nullopt},
      // The Linux names of the Super key, as the tray and the key caps write it.
      {"Super+Alt", ParsedHotkey{std::nullopt, mods(true, false, false, true)}},
      {" win + shift + space", ParsedHotkey{49, mods(true, true, false, false)}},
      {"SUPER+Win+Cmd", ParsedHotkey{std::nullopt, mods(true, false, false, false)}},
      {"Superb+Alt", ParsedHotkey{std::nullopt, mods(false, false, false, true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hotkey(c.text), c.expected);
  }
}

TEST(ParseHotkey, NamesTheWordsItDropped) {
  // Dropped words come back in lower case and in the order of the text. Empty parts, as in "++",
  // are not words and are not reported.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Cmd+Shift+Space", {}},     {"Super+Win+Alt", {}},
      {"Hyper+Alt", {"hyper"}},    {"  AltGr + Foo + r", {"altgr", "foo"}},
      {"Cmd+é+F13", {"é", "f13"}}, {"++", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // A fresh list for each case, so that words from one text cannot turn up in the result of the
    // next.
    std::vector<std::string> unknown;
    parse_hotkey(text, &unknown);
    EXPECT_EQ(unknown, expected);
  }
}

TEST(ParseHotkey, EveryLetterAndFunctionKeyHasItsCode) {
  const std::string letters = "asdfhgzxcvbqweryto";
  // Paired with the letters by position: a has 0, v has 9, and b follows with 11, since 10 is not
  // used here. Adding a letter means adding its code at the same place.
  const std::uint16_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 31};
  for (std::size_t i = 0; i < letters.size(); ++i) {
    SCOPED_TRACE(letters[i]);
    EXPECT_EQ(parse_hotkey(std::string(1, letters[i]))->key, codes[i]);
  }
  // The function key codes do not rise with the key number, so they have to be listed one by one;
  // the first entry belongs to F1.
  const std::uint16_t f[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(parse_hotkey(fmt::format("F{}", i + 1))->key, f[i]) << i + 1;
}

TEST(ParseHotkey, DebugText) {
  // The whole string is compared, so field order, spacing and braces are all part of the format.
  EXPECT_EQ(debug_text(Modifiers{true, false, false, false, false}),
            "Modifiers { cmd: true, shift: false, ctrl: false, option: false, fn_key: false }");
  EXPECT_EQ(debug_text(parse_hotkey("Hello")), "None");
  EXPECT_EQ(debug_text(parse_hotkey("Shift+Space")),
            "Some(ParsedHotkey { key: Some(49), modifiers: Modifiers { cmd: false, shift: true, ctrl: false, "
            "option: false, fn_key: false } })");
  // The key is optional inside the result as well: a modifier alone prints "key: None" within
  // "Some", while a text without any hotkey prints just "None".
  EXPECT_EQ(debug_text(parse_hotkey("Alt")),
            "Some(ParsedHotkey { key: None, modifiers: Modifiers { cmd: false, shift: false, ctrl: false, "
            "option: true, fn_key: false } })");
}

}  // namespace
}  // namespace parlix::hotkeys

namespace parlix::lang_state {
namespace {

TEST(LangState, BeforeSetupReadersUseTheSetting) {
  CurrentLang lang;
  EXPECT_EQ(lang.current(), "");
  // With no languages set yet, resolve() hands back the setting it was given.
  EXPECT_EQ(lang.resolve("de"), "de");
}

TEST(LangState, ToggleAlternatesAndSaveReturnsToTheFirstLanguage) {
  CurrentLang lang;
  lang.set_from_settings("nl", "en");
  // Once a language is set, the argument of resolve() no longer counts.
  EXPECT_EQ(lang.resolve("de"), "nl");
  // The return value is the language after the switch, not the one before it.
  EXPECT_EQ(lang.toggle(), "en");
  EXPECT_EQ(lang.toggle(), "nl");
  EXPECT_EQ(lang.toggle(), "en");
  lang.on_settings_saved("fr", "es");
  EXPECT_EQ(lang.current(), "fr");
  EXPECT_EQ(lang.toggle(), "es");
  // Saving the same pair again still matters: the toggle had moved on to "es", and the save goes
  // back to the first language.
  lang.on_settings_saved("fr", "es");
  EXPECT_EQ(lang.current(), "fr");
}

// With both languages equal, a toggle still works but ends on the same one.
TEST(LangState, EqualLanguagesAndNothingSetUp) {
  CurrentLang lang;
  lang.set_from_settings("en", "en");
  EXPECT_EQ(lang.toggle(), "en");
  EXPECT_EQ(lang.toggle(), "en");
  CurrentLang stray;
  EXPECT_EQ(stray.toggle(), "");  // nothing set up: both languages empty
}

// Compares addresses and not contents, because two separate instances with equal languages would
// otherwise look shared.
TEST(LangState, ProcessWideInstanceIsShared) { EXPECT_EQ(&CURRENT_LANG(), &CURRENT_LANG()); }

}  // namespace
}  // namespace parlix::lang_state

/*
 * Pins down the JSON form of the settings record: the exact bytes written, the values used for
 * absent fields, and the wording of errors. serialize_settings and parse_settings work on text,
 * and their errors carry a line and column; settings_to_json and settings_from_json work on JSON
 * values and have no position to give. The tests run both directions against each other and
 * against fixed literals. Field order ties them together, as it decides the file layout, the
 * meaning of the array form and which missing field is named first.
 */
#include "library/settings_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlix::settings {
namespace {

// The order of these 32 keys is part of the format, because the array form assigns values by
// position. The literal ends at the brace, so the file has no newline at its end.
const char kDefaultFile[] = R"({
  "api_key": "",
  "api_key_groq": "",
  "api_key_openai": "",
  "api_key_gemini": "",
  "transcription_vendor": "groq",
  "llm_vendor": "vertex",
  "transcription_model": "",
  "llm_model": "",
  "custom_transcription_url": "",
  "custom_transcription_model": "",
  "custom_llm_url": "",
  "custom_llm_model": "",
  "record_system_audio": false,
  "storage_path": "~/Documents/Parlix",
  "hotkey_push_to_talk": "Cmd+Option",
  "hotkey_toggle": "Alt+R",
  "hotkey_repaste": "Cmd+Ctrl",
  "hotkey_translate_ptt": "Cmd+Shift",
  "translate_language": "en",
  "mic_device_id": null,
  "output_device_id": null,
  "language": "en",
  "theme": "auto",
  "show_overlay": false,
  "setup_complete": false,
  "auto_start_defaulted": false,
  "use_relay": false,
  "vertex_project_id": "",
  "upgrade_model": "gemini-3.1-pro-preview",
  "upgrade_region": "global",
  "email_summary_enabled": false,
  "email_summary_address": ""
})";

// Every field away from its default, with text that needs escaping.
Settings full_record() {
  // A field left at its default here would pass the round trip even if the parser dropped it, so a
  // new field needs a line with a different value. The array test relies on this too, to tell
  // values it read from values filled in.
  Settings s;
  s.api_key = "k0";
  s.api_key_groq = "k1";
  s.api_key_openai = "k2";
  s.api_key_gemini = "k3";
  s.transcription_vendor = "openai";
  s.llm_vendor = "custom";
  s.transcription_model = "whisper-1";
  s.llm_model = "gpt-x";
  s.custom_transcription_url = "http://127.0.0.1:9/v1/";
  s.custom_transcription_model = "m1";
  s.custom_llm_url = "http://127.0.0.1:9/llm";
  s.custom_llm_model = "m2";
  s.record_system_audio = true;
  // The literal is split because a hex escape takes in all the hex digits that follow: unsplit,
  // the c of "che" would become part of \xa4.
  s.storage_path =
      "/data/Gespr\xc3\xa4"
      "che \"quoted\"\\";
  s.hotkey_push_to_talk = "Ctrl+Space";
  s.hotkey_toggle = "Cmd+Shift+R";
  s.hotkey_repaste = "Alt+V";
  s.hotkey_translate_ptt = "F8";
  s.translate_language = "de";
  s.mic_device_id = "input_3";
  s.output_device_id = "output_1";
  s.language = "nl";
  s.theme = "dark";
  s.show_overlay = true;
  s.setup_complete = true;
  s.auto_start_defaulted = true;
  s.use_relay = true;
  s.vertex_project_id = "proj\n\t1";
  s.upgrade_model = "gemini-2.5-pro";
  s.upgrade_region = "europe-west4";
  s.email_summary_enabled = true;
  s.email_summary_address = "a@b.example";
  return s;
}

const char kMinimalSettings[] =
    R"({"storage_path": "/s", "hotkey_push_to_talk": "Ctrl+Space", "hotkey_toggle": "Alt+R",)"
    R"( "language": "fr", "setup_complete": true})";

TEST(SettingsJson, DefaultsSerialiseToTheExactFileBytes) {
  EXPECT_EQ(serialize_settings(Settings::defaults()), kDefaultFile);
  auto back = parse_settings(kDefaultFile);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, Settings::defaults());
}

TEST(SettingsJson, FullRecordRoundTrips) {
  const Settings s = full_record();
  const std::string bytes = serialize_settings(s);
  // Letters outside ASCII are written as plain UTF-8 bytes, while quotes and backslashes are
  // escaped. The literal is split for the same reason as in full_record.
  EXPECT_NE(bytes.find("\"storage_path\": \"/data/Gespr\xc3\xa4"
                       "che \\\"quoted\\\"\\\\\",\n"),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("\"vertex_project_id\": \"proj\\n\\t1\",\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"mic_device_id\": \"input_3\",\n"), std::string::npos);
  EXPECT_EQ(bytes.back(), '}');
  auto back = parse_settings(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);
  // Writing the parsed record again must give the same bytes, so repeated loads and saves do not
  // alter the file.
  EXPECT_EQ(serialize_settings(*back), bytes);
}

TEST(SettingsJson, MissingOptionalFieldsTakeTheirIfAbsentValues) {
  auto s = parse_settings(kMinimalSettings);
  ASSERT_TRUE(s) << s.error().to_string();
  // A plain Settings carries the if-absent values. hotkey_toggle is not set here because the Alt+R
  // in the text equals its default.
  Settings expected;
  expected.storage_path = "/s";
  expected.hotkey_push_to_talk = "Ctrl+Space";
  expected.language = "fr";
  expected.setup_complete = true;
  EXPECT_EQ(*s, expected);
}

TEST(SettingsJson, KeyOrderIsFreeAndUnknownKeysAreDropped) {
  auto s = parse_settings(
      R"({"setup_complete": false, "future": {"x": [1, 2]}, "language": "en", "hotkey_toggle": "Alt+R",)"
      R"( "mic_device_id": null, "hotkey_push_to_talk": "Cmd", "storage_path": "/s", "theme": "light"})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->theme, "light");
  EXPECT_EQ(s->mic_device_id, std::nullopt);
  // The parser skips "future" with its nested value, and since the record has no place for it, it
  // is gone after the next write.
  EXPECT_EQ(serialize_settings(*s).find("future"), std::string::npos);
}

TEST(SettingsJson, MalformedInputsFailWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string error;  // full message with position
  };
  // The position depends on the kind of error. A missing field is reported at the closing brace, a
  // duplicate at the end of the second key, and a wrong type at the end of its key: "use_relay"
  // fills columns 2 to 12, hence column 12 however long the value is. Strings quoted in a message
  // are cut after 256 characters, and control characters are shown as escapes.
  const std::vector<Case> cases = {
      {R"({"storage_path": "/s", "hotkey_push_to_talk": "a", "hotkey_toggle": "b", "language": "en"})",
       "missing field `setup_complete` at line 1 column 90"},
      {"{\n  \"setup_complete\": true\n}", "missing field `storage_path` at line 3 column 1"},
      {R"({"storage_path": "/s", "setup_complete": true, "setup_complete": false})",
       "duplicate field `setup_complete` at line 1 column 63"},
      {std::string(kMinimalSettings).insert(1, "\"use_relay\": \"yes\", "),
       "invalid type: string \"yes\", expected a boolean at line 1 column 12"},
      {std::string(kMinimalSettings).insert(1, "\"use_relay\": \"\\u0001\", "),
       "invalid type: string \"\\u{1}\", expected a boolean at line 1 column 12"},
      {std::string(kMinimalSettings).insert(1, "\"use_relay\": \"" + std::string(300, 'a') + "\", "),
       "invalid type: string \"" + std::string(256, 'a') + "…\", expected a boolean at line 1 column 12"},
      {std::string(kMinimalSettings).insert(1, "\"use_relay\": 1.0, "),
       "invalid type: floating point `1.0`, expected a boolean at line 1 column 12"},
      {std::string(kMinimalSettings).insert(1, "\"theme\": null, "),
       "invalid type: null, expected a string at line 1 column 8"},
      {std::string(kMinimalSettings).insert(1, "\"x\": {\"a\": 1}, \"mic_device_id\": 5, "),
       "invalid type: integer `5`, expected a string at line 1 column 31"},
      {std::string(kMinimalSettings).insert(1, "\"hotkey_repaste\": [\"x\"], "),
       "invalid type: sequence, expected a string at line 1 column 17"},
      {R"("settings")", "invalid type: string \"settings\", expected a settings object at line 1 column 10"},
      {"42", "invalid type: integer `42`, expected a settings object at line 1 column 2"},
      {"[\"\", \"\"]", "invalid length 2, expected at least 25 values at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parse_settings(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), c.error);
  }
}

TEST(SettingsJson, SyntaxErrorsFail) {
  // The last two are a complete value followed by more text and a byte that is not UTF-8. Only a
  // non-empty message is required here, not a fixed wording.
  for (const std::string text : {"", "{", "{\"storage_path\": }", "{} x", "\xff"}) {
    SCOPED_TRACE(text);
    auto s = parse_settings(text);
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().message.empty());
  }
}

TEST(SettingsJson, ArrayFormReadsValuesInFieldOrder) {
  json::Json arr = settings_to_json(full_record());
  json::Json values = json::Json::array();
  // Collects the values in the order settings_to_json lists them, so the array matches only as
  // long as that is the field order the reader expects.
  for (const auto& [key, value] : arr.items()) values.push_back(value);

  auto whole = settings_from_json(values);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, full_record());

  // Cut after setup_complete (25th): the rest take their if-absent values.
  json::Json cut(values.begin(), values.begin() + 25);
  auto s = settings_from_json(cut);
  ASSERT_TRUE(s) << s.error();
  // full_record has true here, so false shows that the 26th value was not read but filled in. "nl"
  // is the 22nd value and lies within the cut.
  EXPECT_EQ(s->auto_start_defaulted, false);
  EXPECT_EQ(s->upgrade_model, "gemini-3.1-pro-preview");
  EXPECT_EQ(s->language, "nl");

  // With 24 values the array ends at show_overlay and setup_complete is missing, so it is refused.
  // The upper limit is the field count: one value added to the 32 makes 33.
  json::Json short_cut(values.begin(), values.begin() + 24);
  EXPECT_EQ(settings_from_json(short_cut).error(), "invalid length 24, expected at least 25 values");
  values.push_back(true);
  EXPECT_EQ(settings_from_json(values).error(), "invalid length 33, expected at most 32 values");
}

TEST(SettingsJson, PageValueUsesTheSameRulesWithoutPosition) {
  auto page = json::parse_strict(kMinimalSettings).value();
  page.erase("language");
  page.erase("storage_path");
  // Both fields are missing, but storage_path comes first in field order, so it is the one named,
  // although language was erased first.
  EXPECT_EQ(settings_from_json(page).error(), "missing field `storage_path`");
  page["storage_path"] = "/s";
  page["language"] = "en";
  page["show_overlay"] = 1;
  EXPECT_EQ(settings_from_json(page).error(), "invalid type: integer `1`, expected a boolean");
  page["show_overlay"] = true;
  EXPECT_TRUE(settings_from_json(page));
}

}  // namespace
}  // namespace parlix::settings

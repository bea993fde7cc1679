/*
 * Calls the settings, API key, relay and title bar commands by name through the dispatcher, with
 * JSON arguments, and checks more than the reply. What a command leaves behind is compared too:
 * the bytes of config.json, the entries in the credential store, the language state, and the
 * events and tray refreshes the app fake has recorded. Refused calls matter as much as successful
 * ones, so several tests take a copy or a count first and compare it afterwards.
 */
#include "app/commands/settings_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/command_fixture.h"
#include "library/settings_json.h"

namespace parlix::app::commands {
namespace {

using json::Json;
namespace fs = std::filesystem;

class SettingsCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    register_settings_commands(dispatcher, context);
  }
  // The same file the tests write as "home/.config/parlix/config.json"; here it is reached through
  // config_dir() for reading and existence checks.
  fs::path config_json() const { return config_dir() / "parlix/config.json"; }
  // A newSettings object that leaves the other settings out, so that a save has to fill them in.
  // Tests add members to the returned copy or erase some from it.
  static Json required() {
    return {{"storage_path", "/tmp/x"},
            {"hotkey_push_to_talk", "Ctrl"},
            {"hotkey_toggle", "Alt+R"},
            {"language", "de"},
            {"setup_complete", true}};
  }
};

TEST_F(SettingsCommands, GetSettingsCreatesTheDefaultFileAndEmptiesKeys) {
  const auto reply = call("get_settings");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(fs::exists(config_json()));
  // The first call finds no file, so the reply has to match the defaults member by member. The
  // count of 32 also changes when a setting is added to or dropped from the JSON, which the
  // comparison with defaults() alone would not notice.
  EXPECT_EQ(*reply, settings::settings_to_json(settings::Settings::defaults()));
  EXPECT_EQ(reply->size(), 32U);

  // A legacy key in the file moves to the store and never reaches the page.
  write_file("home/.config/parlix/config.json", R"({"api_key_groq":"gsk_secret","storage_path":"/s",
      "hotkey_push_to_talk":"a","hotkey_toggle":"b","language":"nl","setup_complete":true})");
  // The file was changed behind the command's back after the first call; getting "nl" shows that
  // settings are read from disk again and not kept from the earlier reply.
  const auto again = call("get_settings");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["api_key_groq"], "");
  EXPECT_EQ((*again)["language"], "nl");
  EXPECT_EQ(store().peek("api_key_groq"), "gsk_secret");
}

// A file that cannot be parsed gives an error with the position in it. Falling back to the
// defaults and writing them would destroy what the user had, so the bytes are compared as well.
TEST_F(SettingsCommands, GetSettingsReportsAnUnparsableFileAndLeavesIt) {
  write_file("home/.config/parlix/config.json", "{oops");
  const auto reply = call("get_settings");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("line 1"), std::string::npos) << reply.error();
  EXPECT_EQ(read_file(config_json()), "{oops");
}

TEST_F(SettingsCommands, SaveSettingsFillsLeftOutMembersSetsLanguageAndRefreshesTray) {
  // Starts from a pair and a current language that both differ from the saved ones, so that the
  // save has to reset the toggle as well as replace the pair.
  lang.set_from_settings("nl", "fr");
  lang.toggle();  // toggled to the second language
  Json args = {{"newSettings", required()}};
  args["newSettings"]["translate_language"] = "es";
  // The expected settings below carry no such key, so the byte comparison fails if this value gets
  // into the file.
  args["newSettings"]["api_key_openai"] = "sk-should-not-be-stored";
  ASSERT_EQ(call("save_settings", args), CommandResult(nullptr));

  // hotkey_toggle is not set here although required() sends "Alt+R": the comparison relies on that
  // being the default value of the member.
  settings::Settings expected;
  expected.storage_path = "/tmp/x";
  expected.hotkey_push_to_talk = "Ctrl";
  expected.language = "de";
  expected.setup_complete = true;
  expected.translate_language = "es";
  EXPECT_EQ(read_file(config_json()), settings::serialize_settings(expected));
  const auto now = lang.snapshot();
  EXPECT_EQ(now.current, "de");
  EXPECT_EQ(now.lang_a, "de");
  EXPECT_EQ(now.lang_b, "es");
  ASSERT_EQ(app.events_named("language-changed").size(), 1U);
  EXPECT_EQ(app.events_named("language-changed")[0].payload, "de");
  EXPECT_EQ(app.tray_refreshes(), std::vector<bool>{false});

  // The same language again still announces it.
  ASSERT_TRUE(call("save_settings", args));
  EXPECT_EQ(app.events_named("language-changed").size(), 2U);
}

TEST_F(SettingsCommands, SaveSettingsArgumentErrors) {
  // Two members are gone but the expected error names storage_path alone: the first missing one
  // ends the parsing.
  Json missing = required();
  missing.erase("language");
  missing.erase("storage_path");
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(),
       "invalid args `newSettings` for command `save_settings`: command save_settings missing required key "
       "newSettings"},
      {{{"newSettings", missing}},
       "invalid args `newSettings` for command `save_settings`: missing field `storage_path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto reply = call("save_settings", c.args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  // Arguments are checked before anything takes effect, so a refused save announces no language
  // and creates no file.
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(fs::exists(config_json()));
}

// Fixes the order inside save_settings: the language is changed and announced first, then the file
// is written, and the tray is refreshed after a successful write. A failed write therefore returns
// an error with the new language already in force.
TEST_F(SettingsCommands, SaveSettingsWriteFailureStillChangedTheLanguage) {
  fs::create_directories(config_json());  // a folder where the file should be
  const auto reply = call("save_settings", {{"newSettings", required()}});
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  EXPECT_EQ(lang.current(), "de");
  EXPECT_EQ(app.events_named("language-changed").size(), 1U);
  EXPECT_TRUE(app.tray_refreshes().empty());
}

TEST_F(SettingsCommands, KeysAreMaskedTowardThePage) {
  store().put("api_key_groq", "gsk_0123456789abcdef");
  store().put("api_key_gemini", "short");
  // A failing read of one account must not spoil the reply for the others: openai comes back as
  // "", just like a key that is not stored.
  store().fail(platform::fake::MemoryCredentialStore::Op::read, "api_key_openai");
  EXPECT_EQ(
      call("get_all_api_keys"),
      CommandResult(Json({{"groq", mask_key("gsk_0123456789abcdef")}, {"openai", ""}, {"gemini", mask_key("short")}})));
  // The mask has eight bullets whatever the key's length. The 20-character key also shows its last
  // four characters, "cdef"; the five-character "short" shows none, as four of five would give it
  // away. An empty key stays empty, which keeps "no key" distinguishable.
  EXPECT_EQ(mask_key("gsk_0123456789abcdef"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022cdef");
  EXPECT_EQ(mask_key("short"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(mask_key(""), "");
  EXPECT_EQ(call("get_api_key", {{"vendor", "groq"}}), CommandResult(Json(mask_key("gsk_0123456789abcdef"))));
  EXPECT_EQ(call("get_api_key", {{"vendor", "openai"}}), CommandResult(Json("")));
}

TEST_F(SettingsCommands, StoreApiKey) {
  ASSERT_EQ(call("store_api_key", {{"vendor", "openai"}, {"apiKey", "sk-new-key-123456"}}), CommandResult(nullptr));
  EXPECT_EQ(store().peek("api_key_openai"), "sk-new-key-123456");
  // Handing back the masked form keeps the stored key.
  ASSERT_EQ(call("store_api_key", {{"vendor", "openai"}, {"apiKey", mask_key("sk-new-key-123456")}}),
            CommandResult(nullptr));
  EXPECT_EQ(store().peek("api_key_openai"), "sk-new-key-123456");
  // An empty key removes it.
  ASSERT_EQ(call("store_api_key", {{"vendor", "openai"}, {"apiKey", ""}}), CommandResult(nullptr));
  // nullopt, not an empty string: the entry itself is gone from the store.
  EXPECT_EQ(store().peek("api_key_openai"), std::nullopt);
  EXPECT_EQ(call("get_api_key", {{"vendor", "openai"}}), CommandResult(Json("")));

  store().fail(platform::fake::MemoryCredentialStore::Op::write);
  const auto failed = call("store_api_key", {{"vendor", "groq"}, {"apiKey", "x"}});
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix; the rest of the message comes after it and is left
  // open.
  EXPECT_EQ(failed.error().rfind("Failed to store key for groq: ", 0), 0U) << failed.error();
}

// A vendor name is not trimmed or case-folded. "aig_token" matters most: appended to "api_key_" it
// would name the relay token's account, which these commands must not read or write.
TEST_F(SettingsCommands, VendorsAreMatchedExactly) {
  // The store counts its calls, so an equal count afterwards shows that the name is refused before
  // the store is asked.
  const int before = store().calls();
  for (const std::string vendor : {"Groq", "custom", " groq", "aig_token", ""}) {
    SCOPED_TRACE(vendor);
    EXPECT_EQ(call("get_api_key", {{"vendor", vendor}}).error(), "Invalid vendor: " + vendor);
    EXPECT_EQ(call("store_api_key", {{"vendor", vendor}, {"apiKey", "k"}}).error(), "Invalid vendor: " + vendor);
  }
  EXPECT_EQ(store().calls(), before);
  EXPECT_EQ(call("store_api_key", {{"vendor", "groq"}}).error(),
            "invalid args `apiKey` for command `store_api_key`: command store_api_key missing required key apiKey");
}

// The relay can be switched on only once its token is stored; the page asks which it is.
TEST_F(SettingsCommands, EnableRelayNeedsItsTokenAndChangesOnlyUseRelay) {
  ASSERT_TRUE(call("save_settings", {{"newSettings", required()}}));
  const std::string before = read_file(config_json());
  EXPECT_EQ(call("is_relay_available"), CommandResult(false));
  EXPECT_EQ(call("enable_relay").error(), "No relay token is stored, so the relay cannot be switched on");
  EXPECT_EQ(read_file(config_json()), before);

  store().put("api_key_aig_token", "gw-token");
  EXPECT_EQ(call("is_relay_available"), CommandResult(true));
  ASSERT_EQ(call("enable_relay"), CommandResult(nullptr));
  auto after = settings::parse_settings(read_file(config_json()));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->use_relay);
  // Undoing the one expected change and serializing again must give the bytes from before, which
  // proves that enable_relay left the other settings alone.
  after->use_relay = false;
  EXPECT_EQ(settings::serialize_settings(*after), before);
  ASSERT_EQ(call("enable_relay"), CommandResult(nullptr));
}

TEST_F(SettingsCommands, UnparsableFileIsNeverReplacedBySaveOrRelay) {
  // With the token in place, a refusal from enable_relay comes from the unreadable file and not
  // from a missing token.
  store().put("api_key_aig_token", "gw-token");
  // One file is cut off in the middle of a legacy key, which a rewrite would lose for good. The
  // other is three NUL bytes; the explicit length is needed because a string built from the bare
  // literal would end at the first NUL and be empty.
  for (const std::string& bytes :
       {std::string("{\"storage_path\": \"/s\", \"api_key\": \"gsk_legacy"), std::string("\0\0\0", 3)}) {
    write_file("home/.config/parlix/config.json", bytes);
    EXPECT_FALSE(call("enable_relay"));
    EXPECT_FALSE(call("save_settings", {{"newSettings", required()}}));
    EXPECT_EQ(read_file(config_json()), bytes);
  }
}

TEST_F(SettingsCommands, SetTitlebarThemeAcceptsAnyText) {
  for (const std::string theme : {"dark", "light", ""})
    EXPECT_EQ(call("set_titlebar_theme", {{"theme", theme}}), CommandResult(nullptr));
  // Any string passes, even an empty one, but a number is still refused by the argument's type
  // check.
  EXPECT_FALSE(call("set_titlebar_theme", {{"theme", 3}}));
}

}  // namespace
}  // namespace parlix::app::commands

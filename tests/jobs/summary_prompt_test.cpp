/*
 * Checks how a summary request is worded, how the model's reply is taken apart, and how settings
 * and stored keys become a backend to call. The prompt tests feed literal text to free functions.
 * The configuration tests share one in-memory credential store through their fixture, so a key
 * stored in one step is seen by the next call of the same test. Their order matters: a refusal is
 * asserted first, then a setting or key is added and the call is repeated.
 */
#include "jobs/summary_prompt.h"

#include <gtest/gtest.h>

#include "jobs/summary_config.h"
#include "jobs/summary_worker.h"
#include "platform/fake/memory_credential_store.h"
#include "support/temp_home.h"

namespace parlix::summaries {
namespace {

TEST(SummaryPromptTest, LanguageSelectsWordsAndEverythingElseIsEnglish) {
  const std::string en = build_prompt("en");
  EXPECT_TRUE(
      en.starts_with("You are a precise meeting-notes assistant. Given a transcript of a conversation, "
                     "produce a concise summary in the English language (matching the transcript)."));
  EXPECT_NE(en.find("\nStart with a single line `TITLE: <a short 3-6 word title in English>`, then:\nOVERVIEW\n"
                    "a short paragraph (3-5 sentences)\n\nDECISIONS\n"),
            std::string::npos);
  EXPECT_TRUE(en.ends_with("\nIf a section has no content, leave it empty (headers still present)."));
  // Codes are matched exactly: "NL" is not lowered to "nl" and "en-GB" is not cut down to its base
  // language, so both get the full English text, as does an empty code.
  for (const char* other : {"auto", "NL", "", "en-GB"}) {
    EXPECT_EQ(build_prompt(other), en) << other;
    EXPECT_EQ(extra_context_header(other), "Additional focus requested by the user");
  }
  // The instruction sentence stays English and takes in the language's own word, while the
  // headings and the hints under them are translated.
  EXPECT_NE(build_prompt("nl").find("in the Nederlandse language"), std::string::npos);
  EXPECT_NE(build_prompt("nl").find("\nOVERZICHT\neen korte alinea (3-5 zinnen)\n"), std::string::npos);
  EXPECT_NE(build_prompt("fr").find("\nAPERÇU\n"), std::string::npos);
  EXPECT_EQ(extra_context_header("de"), "Zusätzliche Anweisung des Benutzers");
}

TEST(SummaryPromptTest, ReplyIsReadIntoTitleSectionsAndItems) {
  // One reply mixes the accepted forms: a quoted title, a heading with and without a colon, items
  // marked by dash, number or star, and one with no marker. The quotes are dropped, and the
  // unmarked line still becomes an action item of its own.
  const auto parsed = parse_summary_response(
      "TITLE: \"Weekly sync\"\nOVERVIEW:\nWe met.\nDECISIONS\n- Ship it\n1. Hire\nACTIONS\n* Send the notes\nplain "
      "line");
  EXPECT_EQ(parsed.title, "Weekly sync");
  EXPECT_EQ(parsed.overview, "We met.");
  EXPECT_EQ(parsed.decisions, (std::vector<std::string>{"Ship it", "Hire"}));
  EXPECT_EQ(parsed.action_items, (std::vector<std::string>{"Send the notes", "plain line"}));

  struct Case {
    const char* reply;
    const char* title;
    const char* overview;
  };
  // When no section has content, the whole trimmed reply becomes the overview, so a title alone or
  // bare headings are still shown. A blank line leaves a line break under a heading ("A.\n B.")
  // but vanishes in a reply without headings ("A. B."). Headings match in any case and with CRLF
  // endings, and an empty title line does not block a later one.
  const std::vector<Case> cases = {
      {"Line one\nLine two", "", "Line one Line two"},
      {"TITLE: Sync", "Sync", "TITLE: Sync"},
      {" OVERVIEW\nDECISIONS\nACTIONS \n", "", "OVERVIEW\nDECISIONS\nACTIONS"},
      {"OVERVIEW\nA.\n\nB.", "", "A.\n B."},
      {"A.\n\nB.", "", "A. B."},
      {"übersicht:\r\nKurz.\r\n", "", "Kurz."},
      {"title: \nTitle: Second\nrest", "Second", "rest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto p = parse_summary_response(c.reply);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.overview, c.overview);
  }
}

TEST(SummaryPromptTest, BulletsAndNumbersAreStripped) {
  // A marker goes when it opens the line and text follows it. "2.second" needs no space after the
  // dot, the 2.0 inside "Release 2.0 today" is left alone, and "1." stays whole because nothing
  // would remain. A blank line gives no item at all, which differs from an empty item.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"1) first", "first"},
      {"2.second", "second"},
      {"Release 2.0 today", "Release 2.0 today"},
      {"1.", "1."},
      {"- ", "-"},
      {"•  dot ", "dot"},
      {"   ", std::nullopt},
      {".5 items", "5 items"},
      {"12) x", "x"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(strip_bullet(line), expected) << line;
}

TEST(SummaryPromptTest, RetryWordsAreFoundAnywhere) {
  // The decision rests on the message text alone, so rewording an error elsewhere can change
  // whether a job is tried again.
  EXPECT_TRUE(is_retryable_message("vertex: Rate limited"));
  EXPECT_TRUE(is_retryable_message("could not generate"));
  EXPECT_TRUE(is_retryable_message("LLM API error 503 Service Unavailable: busy"));
  EXPECT_FALSE(is_retryable_message("LLM API error 401 Unauthorized: bad key"));
}

// The store is a member because file() builds a new SettingsFile on each call; keys last between
// those calls through this shared pointer.
class SummaryConfigTest : public testing::TempHome {
 protected:
  void SetUp() override {
    // This override replaces the base version, so the base setup has to be called by hand.
    TempHome::SetUp();
    store = std::make_shared<platform::fake::MemoryCredentialStore>();
  }
  settings::SettingsFile file() const { return settings::SettingsFile::for_user(store); }
  // Loads, edits and saves the whole record, so fields the callback leaves alone keep their
  // values. A failed ASSERT here leaves just this helper; the calling test goes on.
  void change(const std::function<void(settings::Settings&)>& f) {
    auto s = *file().load_settings();
    f(s);
    ASSERT_TRUE(file().save_settings(s).has_value());
  }
  std::shared_ptr<platform::fake::MemoryCredentialStore> store;
};

TEST_F(SummaryConfigTest, VertexUsesTheUpgradeModelAndRegionByDefault) {
  const auto missing = build_summary_llm_config(file(), "vertex", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("BYOK Vertex mode requires your own Google Cloud project."));
  change([](settings::Settings& s) { s.vertex_project_id = " my-project "; });
  // With a project set, the empty model argument selects the default model and region; the last
  // check shows that a model passed in wins over that default.
  const auto config = build_summary_llm_config(file(), "vertex", "");
  ASSERT_TRUE(config.has_value()) << config.error();
  // A reference is fine here because config is a named object that outlives it.
  const auto& vertex_config = std::get<vertex::VertexConfig>(config->backend);
  EXPECT_EQ(vertex_config.model, "gemini-3.1-pro-preview");
  EXPECT_EQ(vertex_config.region, "global");
  EXPECT_EQ(vertex_config.project_id, " my-project ");
  EXPECT_FALSE(vertex_config.relay_token.has_value());
  EXPECT_EQ(std::get<vertex::VertexConfig>(build_summary_llm_config(file(), "vertex", "gemini-x")->backend).model,
            "gemini-x");
}

// Vertex AI needs a Google Cloud project; without one, the first chat vendor whose key is stored
// serves with its own default model, and with none the project message stands, with its code.
TEST_F(SummaryConfigTest, VertexWithoutAProjectFallsBackToAStoredChatVendor) {
  const auto none = build_summary_llm_config(file(), "vertex", "gemini-x");
  ASSERT_FALSE(none);
  EXPECT_EQ(config_error_code(none.error()), "vertex_project_missing");
  ASSERT_TRUE(file().credentials().store_key("gemini", "AIza").has_value());
  // The fallback drops the requested "gemini-x", which was meant for Vertex AI, and uses the chat
  // vendor's own default instead.
  auto gemini = build_summary_llm_config(file(), "vertex", "gemini-x");
  ASSERT_TRUE(gemini) << gemini.error();
  EXPECT_EQ(gemini->vendor, "gemini");
  EXPECT_EQ(std::get<transcription::VendorConfig>(gemini->backend).model, "gemini-2.5-flash");
  // The Gemini key is still stored, so the switch to Groq shows that Groq ranks before Gemini.
  ASSERT_TRUE(file().credentials().store_key("groq", "gsk").has_value());
  auto groq = build_summary_llm_config(file(), "vertex", "");
  ASSERT_TRUE(groq) << groq.error();
  EXPECT_EQ(groq->vendor, "groq");
  EXPECT_EQ(std::get<transcription::VendorConfig>(groq->backend).api_key, "gsk");
  // A chosen chat vendor without its key says which, with its own code.
  const auto openai = build_summary_llm_config(file(), "openai", "");
  ASSERT_FALSE(openai);
  EXPECT_EQ(config_error_code(openai.error()), "chat_key_missing");
  // A message without a more specific code falls back to the general "config".
  EXPECT_EQ(config_error_code("Unknown LLM vendor 'x'. Supported: groq, openai, gemini, vertex, custom."), "config");
}

TEST_F(SummaryConfigTest, RelayTakesEveryVendorOnceItsTokenIsStored) {
  change([](settings::Settings& s) {
    s.use_relay = true;
    s.vertex_project_id = "my-project";
  });
  // Without the token the switch counts as off: the own project and the own key serve.
  ASSERT_TRUE(file().credentials().store_key("openai", "sk-open").has_value());
  EXPECT_EQ(std::get<vertex::VertexConfig>(build_summary_llm_config(file(), "vertex", "")->backend).project_id,
            "my-project");
  EXPECT_EQ(std::get<transcription::VendorConfig>(build_summary_llm_config(file(), "openai", "")->backend).api_key,
            "sk-open");
  // From here the same settings give another result: the user's key and project are both still
  // stored, yet neither reaches the backend once the relay serves.
  ASSERT_TRUE(file().credentials().store_key("aig_token", "tok").has_value());
  // Copied by value: the returned result dies at the end of the statement, so a reference into its
  // backend would dangle.
  const auto chat = std::get<transcription::VendorConfig>(build_summary_llm_config(file(), "openai", "m")->backend);
  EXPECT_EQ(chat.gateway_token, "tok");
  EXPECT_TRUE(chat.api_key.empty());
  const auto vertex_config = std::get<vertex::VertexConfig>(build_summary_llm_config(file(), "vertex", "m")->backend);
  EXPECT_EQ(vertex_config.project_id, "ondrel-prod");
  EXPECT_EQ(vertex_config.relay_token, "tok");
}

TEST_F(SummaryConfigTest, DirectVendorsNeedTheirKey) {
  // Vendor names are case-sensitive: "Groq" is unknown, while "groq" is known and fails one step
  // later, on its missing key.
  EXPECT_EQ(build_summary_llm_config(file(), "Groq", "").error(),
            "Unknown LLM vendor 'Groq'. Supported: groq, openai, gemini, vertex, custom.");
  EXPECT_EQ(build_summary_llm_config(file(), "groq", "").error(),
            "No Groq API key configured. Add it in Settings → API Keys.");
  EXPECT_EQ(build_summary_llm_config(file(), "gemini", "").error(),
            "No Gemini API key configured. Add it in Settings → API Keys.");
  ASSERT_TRUE(file().credentials().store_key("groq", "gsk").has_value());
  EXPECT_EQ(std::get<transcription::VendorConfig>(build_summary_llm_config(file(), "groq", "")->backend).api_key,
            "gsk");
  // The custom vendor needs its URL but no key; the one key in the store at this point is Groq's.
  change([](settings::Settings& s) { s.custom_llm_url = "http://127.0.0.1:9/v1"; });
  EXPECT_TRUE(build_summary_llm_config(file(), "custom", "").has_value());
}

}  // namespace
}  // namespace parlix::summaries

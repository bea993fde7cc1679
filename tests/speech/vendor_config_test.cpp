/*
 * Checks how a VendorConfig is built for speech, chat and the relay, and which headers it then
 * yields. Factory functions choose base URL and model from the vendor name, the model setting and
 * the custom values; add_auth_headers later looks at the gateway token and key in the result.
 */
#include "speech/vendor_config.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"

namespace parlix::transcription {
namespace {

const std::string kGroq = "https://api.groq.com/openai/v1";

// A vendor name that isn't matched falls back to Groq, which is why "OpenAI" with capitals gets
// the Groq URL, and so does gemini for speech. A custom vendor uses its own URL and model and
// ignores the model setting. Its trailing slashes all go, so a URL of slashes only becomes empty.
TEST(VendorConfig, DirectEndpointsByVendor) {
  struct Case {
    std::string name;
    VendorConfig got;
    std::string base_url, model;
  } cases[] = {
      {"groq default", VendorConfig::for_transcription("groq", "k", "", "", ""), kGroq, "whisper-large-v3"},
      {"groq model setting", VendorConfig::for_transcription("groq", "k", "distil", "", ""), kGroq, "distil"},
      {"gemini is not special for speech", VendorConfig::for_transcription("gemini", "k", "", "", ""), kGroq,
       "whisper-large-v3"},
      {"openai speech", VendorConfig::for_transcription("openai", "k", "", "", ""), "https://api.openai.com/v1",
       "whisper-1"},
      {"custom ignores the model setting",
       VendorConfig::for_transcription("custom", "k", "whisper-1", "https://stt.example//", ""), "https://stt.example",
       "whisper-large-v3"},
      {"custom model", VendorConfig::for_transcription("custom", "", "x", "https://h/é/", "mine"), "https://h/é",
       "mine"},
      {"custom of slashes only", VendorConfig::for_transcription("custom", "", "", "///", ""), "", "whisper-large-v3"},
      {"vendor compared exactly", VendorConfig::for_llm("OpenAI", "k", "", "", ""), kGroq, "llama-3.3-70b-versatile"},
      {"openai chat", VendorConfig::for_llm("openai", "k", "", "", ""), "https://api.openai.com/v1", "gpt-4o-mini"},
      {"gemini chat", VendorConfig::for_llm("gemini", "k", "", "", ""),
       "https://generativelanguage.googleapis.com/v1beta/openai", "gemini-2.5-flash"},
      {"custom chat", VendorConfig::for_llm("custom", "", "gpt", "http://localhost:11434/v1/", ""),
       "http://localhost:11434/v1", "llama3.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.base_url, c.base_url);
    EXPECT_EQ(c.got.model, c.model);
    EXPECT_FALSE(c.got.gateway_token.has_value());
  }
  EXPECT_EQ(VendorConfig::for_llm("groq", "secret", "", "", "").api_key, "secret");
}

TEST(VendorConfig, RelayEndpointsGoToGroqThroughTheGateway) {
  // The relay keeps its token apart and leaves api_key empty, since a set gateway_token is what
  // marks a config as relay.
  const auto llm = VendorConfig::for_relay_llm("tok", "");
  EXPECT_EQ(llm.model, "llama-3.3-70b-versatile");
  EXPECT_EQ(llm.api_key, "");
  EXPECT_EQ(llm.gateway_token, "tok");
  EXPECT_EQ(llm.base_url,
            fmt::format("https://gateway.ai.cloudflare.com/v1/{}/ondrel/groq", PARLIX_GATEWAY_ACCOUNT_ID));
  const auto stt = VendorConfig::for_relay_transcription("tok", "");
  EXPECT_EQ(stt.model, "whisper-large-v3");
  // Speech and chat share one gateway URL; their default models differ.
  EXPECT_EQ(stt.base_url, llm.base_url);
  EXPECT_EQ(VendorConfig::for_relay_transcription("tok", "m").model, "m");
}

TEST(VendorConfig, HostsFollowTheTestOverride) {
  // Has to be alive while the URLs are built. It replaces scheme and host and keeps the path, such
  // as /openai/v1.
  testing::ScopedHosts hosts("http://127.0.0.1:9");
  EXPECT_EQ(VendorConfig::for_transcription("groq", "", "", "", "").base_url, "http://127.0.0.1:9/openai/v1");
  EXPECT_TRUE(relay_base_url().starts_with("http://127.0.0.1:9/v1/"));
}

TEST(VendorConfig, AuthHeaders) {
  // Joins the headers in order, so one comparison checks names, values, order and that nothing
  // else was added.
  auto names = [](const VendorConfig& c) {
    std::vector<http::Header> h;
    add_auth_headers(c, h);
    std::string out;
    for (const auto& x : h) out += x.name + "=" + x.value + ";";
    return out;
  };
  VendorConfig relay = VendorConfig::for_relay_llm("tok", "");
  relay.api_key = "key";  // ignored in relay mode
  EXPECT_EQ(names(relay), "cf-aig-authorization=Bearer tok;cf-aig-skip-cache=true;");
  EXPECT_EQ(names(VendorConfig::for_llm("groq", "key", "", "", "")), "Authorization=Bearer key;");
  // No key means no header, as a custom endpoint may need none.
  EXPECT_EQ(names(VendorConfig::for_llm("custom", "", "", "http://h", "")), "");
}

}  // namespace
}  // namespace parlix::transcription

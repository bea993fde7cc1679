#include "speech/transcription_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "platform/fake/memory_credential_store.h"
#include "support/temp_home.h"

namespace parlix::transcription {
namespace {

class TranscriptionEndpoint : public testing::TempHome {};

// The relay is taken only with its token stored; otherwise the chosen vendor with its own key,
// and a custom endpoint with no key at all. Only a vendor without its key lacks one.
TEST_F(TranscriptionEndpoint, RelayOnlyWithItsTokenElseTheVendorWithItsKey) {
  struct Case {
    std::string name;
    bool relay;
    std::string vendor;
    std::vector<std::pair<std::string, std::string>> stored;
    bool via_relay;
    std::string key;
    bool lacks_key;
  } cases[] = {
      {"relay with token", true, "openai", {{"aig_token", "tok"}, {"openai", "sk"}}, true, "", false},
      {"relay without token", true, "openai", {{"openai", "sk"}}, false, "sk", false},
      {"relay off", false, "groq", {{"aig_token", "tok"}, {"groq", "gsk"}}, false, "gsk", false},
      {"the chosen vendor's key", false, "openai", {{"groq", "gsk"}}, false, "", true},
      {"custom sends no key", false, "custom", {{"groq", "gsk"}}, false, "", false},
  };
  std::vector<std::string> lines;
  log::set_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const credentials::Credentials keys(std::make_shared<platform::fake::MemoryCredentialStore>(), config_dir());
    for (const auto& [name, secret] : c.stored) ASSERT_TRUE(keys.store_key(name, secret));
    auto s = settings::Settings::defaults();
    s.use_relay = c.relay;
    s.transcription_vendor = c.vendor;
    s.custom_transcription_url = "http://127.0.0.1:9/v1";
    const auto endpoint = transcription_endpoint(s, keys);
    EXPECT_EQ(endpoint.gateway_token, c.via_relay ? std::optional<std::string>("tok") : std::nullopt);
    EXPECT_EQ(endpoint.api_key, c.key);
    EXPECT_EQ(endpoint.custom_endpoint, c.vendor == "custom" && !c.via_relay);
    EXPECT_EQ(lacks_vendor_key(endpoint), c.lacks_key);
    EXPECT_EQ(relay_token_stored(keys), c.stored.front().first == "aig_token");
    // Asked again (every dictation asks), the switch without its token is not logged again.
    EXPECT_EQ(transcription_endpoint(s, keys).gateway_token, endpoint.gateway_token);
  }
  log::set_sink(nullptr);
  const auto told =
      std::ranges::count_if(lines, [](const std::string& l) { return l.find("no relay token") != std::string::npos; });
  EXPECT_LE(told, 1) << "the relay switch without its token is logged once per run";
}

}  // namespace
}  // namespace parlix::transcription

#include "base/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace parlix::redact {
namespace {

TEST(Redact, RemovesRememberedSecretsAndTheirEncodedForms) {
  remember("gsk_remembered key/0001");
  remember("short");  // too short to remember: ordinary words stay readable
  EXPECT_EQ(secrets("echo: gsk_remembered key/0001 and gsk_remembered%20key%2F0001 again"), "echo: *** and *** again");
  // A vendor that echoes the request as JSON may escape "/" as "\/".
  EXPECT_EQ(secrets(R"({"error": "key gsk_remembered key\/0001 is invalid"})"), R"({"error": "key *** is invalid"})");
  EXPECT_EQ(secrets("a short text"), "a short text");
  // Encoded text that spells no secret stays as it came.
  for (const std::string_view text : {"a+b=c &amp; 100% &#47; %2F %zz &#xZZ; &#99999999; 616263 YWJj"})
    EXPECT_EQ(secrets(text), text);
}

// A JSON writer may escape any character of a secret it echoes: "/" as "\/" or "\u002f", and
// an HTML-safe one "<", ">", "&", "=" and "'" as "\u003c" and so on, in either case of hex
// digit; a body quoted inside a JSON error text is escaped twice.
TEST(Redact, RemovesEveryJsonEscapedSpellingOfARememberedSecret) {
  remember("sk-live/Key<&>=0042'x");
  remember("AIza/back\\slash-0099");  // a backslash of its own, escaped as two
  remember("gsk_\xc3\xa9t\xc3\xa9-key-9");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":"bad key sk-live\u002fKey\u003c\u0026\u003e\u003d0042\u0027x"})", R"({"error":"bad key ***"})"},
      {R"({"error":"bad key sk-live\u002FKey\u003C\u0026\u003E\u003D0042\u0027x"})", R"({"error":"bad key ***"})"},
      {R"(key sk-live\/Key<&>=0042'x!)", "key ***!"},
      {R"(every one \u0073\u006b\u002d\u006c\u0069\u0076\u0065\u002f\u004b\u0065\u0079\u003c\u0026\u003e\u003d\u0030\u0030\u0034\u0032\u0027\u0078.)",
       "every one ***."},
      {R"("{\"message\":\"key sk-live\\u002fKey\\u003c&>=0042'x\"}")", R"("{\"message\":\"key ***\"}")"},
      {R"(escaped backslash AIza\/back\\slash-0099 end)", "escaped backslash *** end"},
      {R"(gsk_\u00e9t\u00e9-key-9 and gsk_\u00E9t\u00c3\u00a9-key-9)", R"(*** and gsk_\u00E9t\u00c3\u00a9-key-9)"},
      // Escapes that spell no secret stay as they are, also broken ones.
      {R"({"path":"a\u002fb","x":"\u12","y":"\ud800 alone","z":"sk-live\u002fKey"})", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(secrets(text), expected.empty() ? text : expected);
  }
}

TEST(Redact, RemovesCredentialShapedValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer sk-proj-abc_DEF.123", "Authorization: Bearer ***"},
      {"authorization: basic dXNlcjpwdw==, next", "authorization: basic ***, next"},
      {"GET https://x.test/v1beta/models?key=AIzaSyA-b_c&pageSize=5",
       "GET https://x.test/v1beta/models?key=***&pageSize=5"},
      {"/token?access_token=ya29.a0Af#frag", "/token?access_token=***#frag"},
      {R"({"x-goog-api-key": "AIzaSyQ", "reason": "API_KEY_INVALID"})",
       R"({"x-goog-api-key": "***", "reason": "API_KEY_INVALID"})"},
      {R"("{\"refresh_token\":\"1//0g-x\",\"client_secret\" : \"GOCSPX-y\"}")",
       R"("{\"refresh_token\":\"***\",\"client_secret\" : \"***\"}")"},
      {"x-api-key:abc123\r\nhost: h", "x-api-key:***\r\nhost: h"},
      {R"({"api_key": "ab\/cd+ef\/0123", "n": 1})", R"({"api_key": "***", "n": 1})"},
      {R"(echo "sk-proj-AbCdEf\/0123456789xyz")", R"(echo "***")"},
      {"Password = hunter2;", "Password = ***;"},
      // Names inside longer words, counts of keys and keys without a value stay.
      {"hotkey: Ctrl+Space, monkey=1, keys=3, token_uri=https://t, prompt_tokens: 5", ""},
      {"Key F5 is grabbed by another program", ""},
      {R"({"key": {"nested": 1}, "token": ""})", ""},
      {"the bearer of news", "the bearer of news"},
      // A bare "key": a query parameter or a credential-shaped value goes, a key name stays.
      {R"({"key": "AIzaSyB-0123456789abcdefghijklmnopqrstu"})", R"({"key": "***"})"},
      {"key: 8f3a9c2e71b04d5a9e6f", "key: ***"},
      {"/v1/x?a=1&key=short1&b=2", "/v1/x?a=1&key=***&b=2"},
      {"[HOTKEYS]   toggle:  Super+Space -> Some(ParsedHotkey { key: Some(49), modifiers: Modifiers { cmd: true } })",
       ""},
      {"key: Space, key=F5, key: XF86AudioRaiseVolume, Key: Super_L, key='a'", ""},
      {"Transcription mode: DIRECT vendor=groq key=(set)", ""},
      // Vendor-shaped keys and tokens go wherever they stand; short look-alikes stay.
      {"echo (your key sk-proj-AbCdEf0123456789xyz) end", "echo (your key ***) end"},
      {"gsk_0123456789abcdefghij, ya29.a0AfB_byC-0123456789", "***, ***"},
      {"task-list sk-short AIzaTyped", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(secrets(text), expected.empty() ? text : expected);
  }
}

TEST(Redact, LogTextStaysOneLine) {
  EXPECT_EQ(for_log("body: {\"a\":1}\n[FAKE] forged\r\x1b[31m\ttab \xe2\x80\xa8 end"),
            "body: {\"a\":1}\\n[FAKE] forged\\r\\u{1b}[31m\ttab \\u{2028} end");
  EXPECT_EQ(for_log("?key=AIza0123\n"), "?key=***\\n");

  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  log::line("vendor", "reply: {}", "Authorization: Bearer gsk_in_a_reply\n[vendor] fake line");
  log::set_sink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"[vendor] reply: Authorization: Bearer ***\\n[vendor] fake line"});
}

}  // namespace
}  // namespace parlix::redact

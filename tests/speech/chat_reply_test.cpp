/*
 * Checks the steps around a chat call without a network: building the request JSON, reading text
 * and token usage from a reply, and wording an HTTP error. Reading is lenient about shape but
 * strict about syntax: JSON without the expected members gives empty text and no usage, while a
 * body that is not JSON gives an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "speech/chat.h"

namespace parlix::transcription {
namespace {

TEST(ChatRequestBody, MembersInOrderWithTemperatureAsGiven) {
  const auto body = chat_request_body("m1", "sys", "usr", 2000, 0.2);
  EXPECT_EQ(json::dump(body),
            R"({"max_tokens":2000,"messages":[{"content":"sys","role":"system"},{"content":"usr","role":"user"}],)"
            R"("model":"m1","temperature":0.2})");
  // An integer temperature must stay an integer in the JSON text; the checklist request relies on
  // this.
  const std::string integer_zero = json::dump(chat_request_body("m", "s", "u", 100, 0));
  EXPECT_TRUE(integer_zero.ends_with(R"("temperature":0})")) << integer_zero;
}

TEST(ChatReplyParsing, TextAndUsage) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
    // Holds nullopt when no count is usable, which differs from an LlmUsage with some members
    // missing.
    std::optional<LlmUsage> usage;
  };
  // Counts are judged one by one: a prompt count of -4 is dropped while the completion count of 5
  // beside it is kept. The largest count is 2^64 - 1, which fits neither a signed 64-bit integer
  // nor, exactly, a double, so it must be read as unsigned. Only the think block at the start is
  // removed; a later stray close tag is part of the answer.
  const Case cases[] = {
      {"plain answer with usage",
       R"({"choices":[{"message":{"content":"  Hello  "}}],"usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13}})",
       "Hello", LlmUsage{10, 3, 13}},
      {"thinking dropped, later close tag kept",
       R"({"choices":[{"message":{"content":"<think>hmm</think>\n\nAnswer </think> x"}}]})", "Answer </think> x",
       std::nullopt},
      {"empty choices is empty text, usage kept", R"({"choices":[],"usage":{"total_tokens":7}})", "",
       LlmUsage{std::nullopt, std::nullopt, 7}},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", "", std::nullopt},
      {"no choices at all", R"({"id":"x"})", "", std::nullopt},
      {"choices of wrong type", R"({"choices":{"message":{"content":"x"}}})", "", std::nullopt},
      {"negative and fractional counts give no usage",
       R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":2.5,"total_tokens":"9"}})", "", std::nullopt},
      {"some counts usable", R"({"usage":{"prompt_tokens":-4,"completion_tokens":5}})", "",
       LlmUsage{std::nullopt, 5, std::nullopt}},
      {"usage not an object", R"({"usage":12})", "", std::nullopt},
      {"largest count", R"({"usage":{"total_tokens":18446744073709551615}})", "",
       LlmUsage{std::nullopt, std::nullopt, 18446744073709551615ull}},
      {"reply of another shape", R"([1,2,3])", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = parse_chat_reply(c.body);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->text, c.text);
    EXPECT_EQ(reply->usage, c.usage);
  }
}

TEST(ChatReplyParsing, BodyThatIsNotJsonIsAnError) {
  const auto reply = parse_chat_reply("<html>oops</html>");
  ASSERT_FALSE(reply.has_value());
  EXPECT_FALSE(reply.error().message.empty());
}

TEST(LlmApiErrorText, ReasonPhraseAndBodyCutWithoutSplittingACharacter) {
  EXPECT_EQ(llm_api_error_text(429, "slow down"), "LLM API error 429 Too Many Requests: slow down");
  // Without a known phrase the placeholder fills its place, and the colon and space stay even when
  // the body is empty.
  EXPECT_EQ(llm_api_error_text(599, ""), "LLM API error 599 <unknown status code>: ");

  // In plain ASCII each byte is a character, so exactly 200 of the 1000 remain.
  const std::string long_ascii(1000, 'a');
  EXPECT_EQ(llm_api_error_text(500, long_ascii), "LLM API error 500 Internal Server Error: " + std::string(200, 'a'));

  // 199 ASCII bytes and then a two-byte character straddling byte 200: the character is left out.
  const std::string straddling = std::string(199, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(llm_api_error_text(500, straddling), "LLM API error 500 Internal Server Error: " + std::string(199, 'x'));
}

}  // namespace
}  // namespace parlix::transcription

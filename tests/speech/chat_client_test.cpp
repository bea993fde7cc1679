/*
 * Runs run_llm_raw, generate_title and checklists::check_goals over HTTP against a local fake
 * server, then compares both the request that was sent and the value that came back. The fixture
 * points a VendorConfig at the server; a test sets the reply with answer(), makes the call and
 * reads the recorded requests. Those records add up within one test, so a check on their number
 * covers all calls made so far.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "speech/chat.h"
#include "speech/checklists.h"
#include "speech/titles.h"
#include "support/fake_http_server.h"

namespace parlix::transcription {
namespace {
using parlix::testing::FakeHttpServer;
using parlix::testing::Reply;

// Goes through json::dump so that quotes and newlines in the content are escaped; the title tests
// pass both. There is no usage member in the result.
std::string chat_reply(std::string_view content) {
  return json::dump(json::Json{{"choices", json::Json::array({json::Json{{"message", {{"content", content}}}}})}});
}

class ChatClientTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  // Built from server.base_url(), so server must stay declared above it: members are constructed
  // in declaration order.
  VendorConfig config{.api_key = "sk-test", .base_url = server.base_url() + "/v1", .model = "llama-test"};

  // Closing each connection lets the server stop at once: the shared client would otherwise
  // keep it open and the server's destructor would wait out its keep-alive time.
  void answer(Reply reply) {
    reply.headers.emplace_back("Connection", "close");
    // Setting a reply again replaces the one before, which the table loops need, and one reply
    // serves several requests in a row.
    server.on("POST", "/v1/chat/completions", std::move(reply));
  }
  // EXPECT_FALSE does not leave the function, so the empty case is tested again before back(),
  // which needs at least one element.
  json::Json last_body() const {
    const auto requests = server.requests_to("/v1/chat/completions");
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? json::Json() : json::Json::parse(requests.back().body);
  }
};

TEST_F(ChatClientTest, RunLlmRawSendsTheCompletionAndReadsTextAndUsage) {
  // The think block, the blank lines after it and the outer spaces must all go, leaving only
  // "Summary text".
  answer(Reply::json(R"({"choices":[{"message":{"content":"<think>plan</think>\n\n Summary text "}}],)"
                     R"("usage":{"prompt_tokens":120,"completion_tokens":30,"total_tokens":150}})"));
  const auto reply = run_llm_raw(config, "be brief", "the transcript", 2000);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->text, "Summary text");
  EXPECT_EQ(reply->usage, (LlmUsage{120, 30, 150}));

  const auto requests = server.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  // Compared as raw text, so this fixes the member order and the number format as well as the
  // values.
  EXPECT_EQ(requests[0].body, R"({"max_tokens":2000,"messages":[{"content":"be brief","role":"system"},)"
                              R"({"content":"the transcript","role":"user"}],"model":"llama-test","temperature":0.2})");
}

TEST_F(ChatClientTest, RelayAndKeylessEndpointsAuthenticateAsConfigured) {
  answer(Reply::json(chat_reply("ok")));
  VendorConfig relay = config;
  relay.gateway_token = "gw-token";
  ASSERT_TRUE(run_llm_raw(relay, "s", "u", 10));
  VendorConfig keyless = config;
  keyless.api_key.clear();
  ASSERT_TRUE(run_llm_raw(keyless, "s", "u", 10));

  const auto requests = server.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("cf-aig-authorization"), "Bearer gw-token");
  EXPECT_EQ(requests[0].header("cf-aig-skip-cache"), "true");
  // The relay copy still holds the api_key, so this shows that a gateway token takes the place of
  // the vendor key instead of joining it.
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_FALSE(requests[1].header("authorization"));
  EXPECT_FALSE(requests[1].header("cf-aig-authorization"));
}

TEST_F(ChatClientTest, FailureTexts) {
  // 66 characters fill 198 bytes and the next one would end at byte 201, over the limit of 200, so
  // the expected text stops at 198.
  const std::string non_ascii = [] {
    std::string s;
    while (s.size() < 1000) s += "\xe2\x82\xac";  // three-byte characters: byte 200 falls inside one
    return s;
  }();
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"server error, long body", Reply::text(std::string(1000, 'b'), 500),
       "LLM API error 500 Internal Server Error: " + std::string(200, 'b')},
      {"rate limited", Reply::json(R"({"error":"slow"})", 429),
       R"(LLM API error 429 Too Many Requests: {"error":"slow"})"},
      {"status without phrase", Reply::text("", 599), "LLM API error 599 <unknown status code>: "},
      {"non-ASCII body cut before the split character", Reply::text(non_ascii, 502),
       "LLM API error 502 Bad Gateway: " + non_ascii.substr(0, 198)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    const auto reply = run_llm_raw(config, "s", "u", 10);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, c.error);
  }

  // The wording of the parse error is left open; what counts is that there is a message and that
  // the kind tells an unreadable reply from a broken connection.
  answer(Reply::text("definitely not json"));
  const auto not_json = run_llm_raw(config, "s", "u", 10);
  ASSERT_FALSE(not_json.has_value());
  EXPECT_FALSE(not_json.error().message.empty());
  EXPECT_EQ(not_json.error().kind, http::FailureKind::bad_reply);

  answer(Reply::dropped());
  const auto dropped = run_llm_raw(config, "s", "u", 10);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_FALSE(dropped.error().message.empty());
  EXPECT_EQ(dropped.error().kind, http::FailureKind::network);

  // The 502 status arrives and then the body breaks off. The status decides the kind, server_busy
  // and not network, and the bytes received so far are still quoted in the message.
  Reply cut = Reply::stream({"{\"err"}, "application/json");
  cut.status = 502;
  cut.cut_after_chunks = true;
  answer(cut);
  const auto busy = run_llm_raw(config, "s", "u", 10);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, http::FailureKind::server_busy);
  EXPECT_EQ(busy.error().message, "LLM API error 502 Bad Gateway: {\"err");
}

TEST_F(ChatClientTest, GenerateTitleSendsTheExcerptAndCleansTheReply) {
  // The content has a double and a single quote on each side and a line break inside. Both layers
  // of quotes go and the break becomes one space.
  answer(Reply::json(chat_reply("\"'Kwartaalcijfers en\nbegroting'\"")));
  std::string transcript = "  Welkom allemaal. ";
  while (transcript.size() < 4000) transcript += "\xc3\xa9\xc3\xa9n twee drie ";
  EXPECT_EQ(generate_title(config, transcript), "Kwartaalcijfers en begroting");

  const json::Json body = last_body();
  EXPECT_EQ(body["max_tokens"], 24);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["model"], "llama-test");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kTitlePrompt));
  // The expected value comes from title_excerpt itself, so this checks that the excerpt is what
  // gets sent, not where it is cut.
  EXPECT_EQ(body["messages"][1]["content"], std::string(title_excerpt(transcript)));
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with("  Welkom"));
}

TEST_F(ChatClientTest, GenerateTitleGivesNothingOnFailureOrUnusableReply) {
  // Checked first, while no request has been recorded yet: a blank transcript must return before
  // anything is sent.
  EXPECT_EQ(generate_title(config, " \n\t\n "), std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  const std::pair<const char*, Reply> cases[] = {
      {"server error", Reply::text("boom", 500)},
      {"empty reply", Reply::json(chat_reply("  \"\"  "))},
      {"71 characters", Reply::json(chat_reply(std::string(71, 't')))},
      {"not JSON", Reply::text("<html>")},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    answer(reply);
    EXPECT_EQ(generate_title(config, "We bespraken de planning."), std::nullopt);
  }
  // The longest title accepted is 70 characters. With 71, in the table above, the result is
  // nothing, so a long title is refused and not shortened.
  answer(Reply::json(chat_reply(std::string(70, 't'))));
  EXPECT_EQ(generate_title(config, "We bespraken de planning."), std::string(70, 't'));
}

TEST_F(ChatClientTest, CheckGoalsAsksForTheCountedItemsAndMapsTheAnswer) {
  answer(Reply::json(chat_reply("<think>budget yes, risks no</think>\n YES, no ")));
  // The blank item is not asked about, so the two answers belong to the first and third items: YES
  // makes Budget true, no makes Risks false, and the blank one stays false.
  const std::vector<std::string> items = {"Budget", " ", "Risks"};
  const auto check = checklists::check_goals(config, items, "we discussed money", "auto");
  ASSERT_TRUE(check.has_value()) << check.error().message;
  EXPECT_EQ(check->covered, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(check->answer, "YES, no");

  const auto requests = server.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  // The call above passed "auto" and this passes "en"; equal bodies show that "auto" gets the
  // English prompts.
  const auto prompts = checklists::goal_prompts(items, "we discussed money", "en");
  EXPECT_EQ(requests[0].body,
            json::dump(json::Json{
                {"max_tokens", 100},
                {"messages", json::Json::array({json::Json{{"content", prompts.system}, {"role", "system"}},
                                                json::Json{{"content", prompts.user}, {"role", "user"}}})},
                {"model", "llama-test"},
                {"temperature", 0},
            }));
  // The temperature must go out as the integer 0, without a fraction.
  EXPECT_NE(requests[0].body.find("\"temperature\":0}"), std::string::npos);
  // Numbers count only the items asked about: Risks is third in the list but number 2 in the
  // prompt.
  EXPECT_NE(prompts.user.find("1. Budget\n2. Risks\n"), std::string::npos);
}

TEST(CheckGoals, WithoutCountedItemsMakesNoRequest) {
  // Nothing listens there: a request would come back as an error.
  const VendorConfig nowhere{.api_key = "k", .base_url = "http://127.0.0.1:1/v1", .model = "m"};
  const auto check = checklists::check_goals(nowhere, {"", "  "}, "anything", "nl");
  ASSERT_TRUE(check.has_value()) << check.error().message;
  // Still one entry per item, blank ones included, so the result lines up with the list passed in.
  EXPECT_EQ(check->covered, (std::vector<bool>{false, false}));
  EXPECT_EQ(check->answer, "");
}

TEST_F(ChatClientTest, CheckGoalsFailuresCarryTheCutBody) {
  std::string body;
  while (body.size() < 600) body += "\xc3\xbc";  // "ü"
  answer(Reply::text(body, 500));
  const auto check = checklists::check_goals(config, {"a"}, "t", "de");
  ASSERT_FALSE(check.has_value());
  // With two-byte characters the limit of 200 bytes falls exactly between two of them, so 100
  // whole characters stay and nothing more is dropped.
  EXPECT_EQ(check.error().message, "LLM API error 500 Internal Server Error: " + body.substr(0, 200));

  answer(Reply::text("{broken"));
  EXPECT_FALSE(checklists::check_goals(config, {"a"}, "t", "de").has_value());
}

}  // namespace
}  // namespace parlix::transcription

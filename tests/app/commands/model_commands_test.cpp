/*
 * Checks the commands that ask remote services for something: model lists, model presets, prompt
 * templates and a trial transcription. A fake HTTP server plays the services, with the hosts
 * redirected to it, so a test scripts a reply, calls a command and then looks at both the answer
 * and the requests that arrived. Keys come from the call or from the secret store, and several
 * tests follow them into headers, queries, error texts and the log. Others cover the choice of
 * endpoint, the single retry and the cancelling of requests at shutdown.
 */
#include "app/commands/model_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "app/commands/command_fixture.h"
#include "app/commands/settings_commands.h"
#include "base/log.h"
#include "library/settings_file.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/scoped_hosts.h"

namespace parlix::app::commands {
namespace {

using json::Json;
using testing::Reply;

class ModelCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    register_model_commands(dispatcher, context);
  }
  testing::FakeHttpServer server;
  // Must be declared after server: members are initialised in order of declaration, and this one
  // needs the server's address. It is also destroyed first, while the server still exists.
  testing::ScopedHosts hosts{server.base_url()};
};

TEST_F(ModelCommands, GroqAndOpenAiListsAreFilteredAndSorted) {
  // Of these seven entries three survive. The whisper model and a-tts-b are dropped, play-tts is
  // kept, and the entries with an empty or absent id are skipped without failing the list. The
  // result is in ascending order of id.
  server.on("GET", "/openai/v1/models",
            Reply::json(R"({"data":[{"id":"whisper-large-v3"},{"id":"llama-3.3-70b-versatile"},{"id":"a-tts-b"},)"
                        R"({"id":"play-tts"},{"id":""},{"x":1},{"id":"gemma2-9b-it"}]})"));
  EXPECT_EQ(call("list_llm_models", {{"vendor", "groq"}, {"apiKey", "gsk_k"}}),
            CommandResult(Json::parse(R"([{"id":"gemma2-9b-it","display_name":null},)"
                                      R"({"id":"llama-3.3-70b-versatile","display_name":null},)"
                                      R"({"id":"play-tts","display_name":null}])")));
  ASSERT_EQ(server.requests_to("/openai/v1/models").size(), 1U);
  EXPECT_EQ(server.requests_to("/openai/v1/models")[0].header("authorization"), "Bearer gsk_k");

  server.on("GET", "/v1/models",
            Reply::json(R"({"data":[{"id":"gpt-4"},{"id":"whisper-1"},{"id":"o3"},{"id":"o4-mini"},)"
                        R"({"id":"gpt-4o-mini"},{"id":"o1-preview"},{"id":"chatgpt-4o-latest"}]})"));
  const auto openai = call("list_llm_models", {{"vendor", "openai"}, {"apiKey", "sk"}});
  ASSERT_TRUE(openai) << openai.error();
  std::vector<std::string> ids;
  for (const auto& m : *openai) ids.push_back(m["id"]);
  // This list is in descending order, unlike the one above, which puts o3 first and
  // chatgpt-4o-latest last. whisper-1 and o4-mini are left out, while gpt-4o-mini stays.
  EXPECT_EQ(ids, (std::vector<std::string>{"o3", "o1-preview", "gpt-4o-mini", "gpt-4", "chatgpt-4o-latest"}));
}

TEST_F(ModelCommands, GeminiKeepsGenerateContentModelsWithTheirNames) {
  // The methods a model supports decide whether it is listed, so the embedding model goes. The
  // "models/" prefix is cut from the id, and a model without a displayName gets null, not its id
  // repeated.
  server.on("GET", "/v1beta/models",
            Reply::json(R"({"models":[{"name":"models/gemini-2.5-pro","displayName":"Gemini 2.5 Pro",)"
                        R"("supportedGenerationMethods":["generateContent"]},)"
                        R"({"name":"models/embedding-001","supportedGenerationMethods":["embedContent"]},)"
                        R"({"name":"models/gemini-2.0-flash","supportedGenerationMethods":["generateContent"]}]})"));
  EXPECT_EQ(call("list_llm_models", {{"vendor", "gemini"}, {"apiKey", "AI za/+"}}),
            CommandResult(Json::parse(R"([{"id":"gemini-2.5-pro","display_name":"Gemini 2.5 Pro"},)"
                                      R"({"id":"gemini-2.0-flash","display_name":null}])")));
  // Here the key travels in the query and not in a header, so it has to be percent-encoded: the
  // space becomes %20, the slash %2F and the plus %2B. A bare plus could be read as a space at the
  // other end.
  EXPECT_EQ(server.requests_to("/v1beta/models")[0].query, "key=AI%20za%2F%2B");
}

TEST_F(ModelCommands, StoredKeyStandsInForNoneOrTheMaskedForm) {
  server.on("GET", "/openai/v1/models", Reply::json(R"({"data":[]})"));
  // The three calls below send no key, a blank one and the masked form of this key. The mask must
  // be recognised as standing for the stored key, or it would itself be sent to the vendor as a
  // credential.
  store().put("api_key_groq", "gsk_stored_key_0000");
  for (const Json& args : {Json({{"vendor", "groq"}}), Json({{"vendor", "groq"}, {"apiKey", "  "}}),
                           Json({{"vendor", "groq"}, {"apiKey", mask_key("gsk_stored_key_0000")}})}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(call("list_llm_models", args), CommandResult(Json::array()));
  }
  for (const auto& r : server.requests_to("/openai/v1/models"))
    EXPECT_EQ(r.header("authorization"), "Bearer gsk_stored_key_0000");
  // The loop above would pass with no requests at all; this count makes sure that each of the
  // three calls really reached the server.
  EXPECT_EQ(server.requests_to("/openai/v1/models").size(), 3U);
}

TEST_F(ModelCommands, ListErrors) {
  // The body is far longer than an error should be: the expected message keeps the first 300 of
  // its 1000 characters.
  server.on("GET", "/openai/v1/models", Reply::text(std::string(1000, 'e'), 401));
  // A successful reply whose body is not JSON, which has to be reported as a parse error and not
  // as an empty list.
  server.on("GET", "/v1/models", Reply::text("not json"));
  struct Case {
    Json args;
    std::string error;
  };
  // The order of the checks shows here. A blank key is reported before the vendor is looked at, so
  // "mistral" without a key gives "No API key". Vendor names are matched by case, so "Groq" is
  // unknown even though "groq" is supported.
  const Case cases[] = {
      {{{"vendor", "openai"}, {"apiKey", " "}}, "No API key"},
      {{{"vendor", "mistral"}, {"apiKey", ""}}, "No API key"},
      {{{"vendor", "Groq"}, {"apiKey", "k"}}, "Unknown vendor 'Groq'. Supported: gemini, openai, groq."},
      {{{"vendor", "groq"}, {"apiKey", "k"}}, "401 Unauthorized: " + std::string(300, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("list_llm_models", c.args).error(), c.error);
  }
  const auto parse = call("list_llm_models", {{"vendor", "openai"}, {"apiKey", "k"}});
  ASSERT_FALSE(parse);
  // rfind with position 0 can match only at the very start, so this tests the beginning of the
  // message and leaves the parser's own wording free.
  EXPECT_EQ(parse.error().rfind("parse: ", 0), 0U) << parse.error();
  EXPECT_EQ(call("list_llm_models", {{"vendor", "groq"}, {"apiKey", 1}}).error(),
            "invalid args `apiKey` for command `list_llm_models`: invalid type: integer `1`, expected a string");
}

TEST_F(ModelCommands, KeysQuotedInAnErrorReplyNeverReachThePageOrTheLog) {
  const std::string typed = "gsk_typed_0123456789";
  // The vendor quotes the key back and adds a line break followed by text shaped like a log entry.
  // The key must be masked everywhere, while the line break matters only in the log.
  server.on("GET", "/openai/v1/models",
            Reply::text("{\"error\": \"bad request: Authorization: Bearer " + typed + "\"}\n[HTTP] forged", 400));
  // The key appears twice, once percent-encoded in the quoted address and once plain. Both must
  // become ***, while the parameter x=1 after it stays, so the masking has to stop at the end of
  // the key.
  server.on("GET", "/v1beta/models",
            Reply::text("API key not valid: GET /v1beta/models?key=AIzaTyped%2F99&x=1 (key AIzaTyped/99)", 400));
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  const auto groq = call("list_llm_models", {{"vendor", "groq"}, {"apiKey", typed}});
  const auto gemini = call("list_llm_models", {{"vendor", "gemini"}, {"apiKey", "AIzaTyped/99"}});
  log::line("smoke", "reply: {} / {}", groq.error(), gemini.error());
  // The sink holds a reference to lines, so it is taken out before any assertion can leave the
  // test and destroy that vector.
  log::set_sink(nullptr);
  EXPECT_EQ(groq.error(), "400 Bad Request: {\"error\": \"bad request: Authorization: Bearer ***\"}\n[HTTP] forged");
  EXPECT_EQ(gemini.error(), "400 Bad Request: API key not valid: GET /v1beta/models?key=***&x=1 (key ***)");
  // One call to log::line gave one entry: the line break in the reply was written as the two
  // characters \n, as the last check shows, and did not begin a second entry.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].find("Typed"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("typed_"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("***\"}\\n[HTTP] forged"), std::string::npos) << lines[0];
}

// The stored key as a vendor's error may echo it (a request quoted back, a Basic or Bearer
// header decoded for the user), on both roads a key takes: the models list and a transcription.
TEST_F(ModelCommands, AStoredKeyQuotedInAnyEncodingNeverReachesThePageOrTheLog) {
  // Contains a slash, a plus, an equals sign and a tilde, which the encodings below treat
  // differently, so that masking the plain text alone would miss most of them.
  const std::string key = "pLx9/Key+=wQ~z_0042";
  store().put("api_key_groq", key);
  auto s = settings::Settings::defaults();
  s.transcription_vendor = "groq";
  ASSERT_TRUE(context->settings_file().save_settings(s));
  // Base64 works on groups of three bytes, so the same key gives different characters depending on
  // where it starts in a group. It is therefore tried alone, after "user:" (5 bytes, two into a
  // group) and after "Bearer " (7 bytes, one into a group), which covers all three positions.
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"lower-case percent", "pLx9%2fKey%2b%3dwQ~z_0042"},
      {"percent, mixed case", "pLx9%2fKey%2B%3DwQ~z_0042"},
      {"every byte percent-encoded", "%70%4C%78%39%2F%4B%65%79%2B%3D%77%51%7E%7A%5F%30%30%34%32"},
      {"every byte percent-encoded, lower case", "%70%4c%78%39%2f%4b%65%79%2b%3d%77%51%7e%7a%5f%30%30%34%32"},
      {"form encoding", "pLx9%2FKey%2B%3DwQ~z_0042"},
      {"base64", "cEx4OS9LZXkrPXdRfnpfMDA0Mg=="},
      {"base64url", "cEx4OS9LZXkrPXdRfnpfMDA0Mg"},
      {"base64 of user:key (a Basic header)", "dXNlcjpwTHg5L0tleSs9d1F+el8wMDQy"},
      {"base64url of user:key", "dXNlcjpwTHg5L0tleSs9d1F-el8wMDQy"},
      {"base64 of Bearer key", "QmVhcmVyIHBMeDkvS2V5Kz13UX56XzAwNDI="},
      {"base64 of the key two bytes in", "YWJwTHg5L0tleSs9d1F+el8wMDQyIQ=="},
      {"base64url of the key two bytes in", "YWJwTHg5L0tleSs9d1F-el8wMDQyIQ=="},
      {"hex", "704c78392f4b65792b3d77517e7a5f30303432"},
      {"hex, upper case", "704C78392F4B65792B3D77517E7A5F30303432"},
      {"HTML decimal references", "pLx9&#47;Key&#43;&#61;wQ~z_0042"},
      {"HTML hex references", "pLx9&#x2F;Key&#x2b;&#x3D;wQ~z_0042"},
      {"HTML named references", "pLx9&sol;Key&plus;&equals;wQ~z_0042"},
      {"every character an HTML reference",
       "&#112;&#76;&#120;&#57;&#47;&#75;&#101;&#121;&#43;&#61;&#119;&#81;&#126;&#122;&#95;&#48;&#48;&#52;&#50;"},
  };
  struct Route {
    const char* name;
    const char* method;
    const char* path;
    const char* command;
    Json args;
  };
  // Both commands find their key in the store: the first because no apiKey is given, the second
  // through the vendor in the settings saved above.
  const Route routes[] = {
      {"models", "GET", "/openai/v1/models", "list_llm_models", {{"vendor", "groq"}}},
      {"transcription", "POST", "/openai/v1/audio/transcriptions", "smoke_test_pipeline", Json::object()},
  };
  for (const auto& route : routes) {
    for (const auto& [name, spelling] : spellings) {
      SCOPED_TRACE(std::string(route.name) + ": " + name);
      // Setting the route again replaces its previous reply, so each spelling is served in its
      // turn.
      server.on(route.method, route.path, Reply::text("invalid credentials: " + spelling + ".", 400));
      std::vector<std::string> lines;
      log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
      const auto answer = call(route.command, route.args);
      // The answer is logged before it is known to be an error, hence the choice here: error() may
      // be asked for only when there is one. The assertion has to wait until the sink is removed.
      log::line("smoke", "reply: {}", answer ? std::string("ok") : answer.error());
      log::set_sink(nullptr);
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().find("***"), std::string::npos) << answer.error();
      // No run of the spelling long enough to tell the key by (what encodes "user:" or
      // "Bearer " around it is no secret).
      for (std::size_t at = 0; at + 12 <= spelling.size(); ++at) {
        // A window of 12 characters is moved along the spelling one step at a time, so a key
        // masked only in part is noticed as well. A spelling of 25 characters gives 14 windows,
        // starting at 0 to 13.
        const std::string run = spelling.substr(at, 12);
        EXPECT_EQ(answer.error().find(run), std::string::npos) << answer.error();
        for (const auto& line : lines) EXPECT_EQ(line.find(run), std::string::npos) << line;
      }
    }
  }
}

TEST_F(ModelCommands, PresetsBodyIsPassedOnUnparsed) {
  server.on("GET", "/api/models", Reply::json(R"({"version":"3","upgrade":[]})"));
  // The expected value is a JSON string that contains the body's text, not the object which that
  // text describes: the command hands it on as it came.
  EXPECT_EQ(call("fetch_model_presets"), CommandResult(Json(R"({"version":"3","upgrade":[]})")));
  EXPECT_EQ(server.requests_to("/api/models")[0].header("accept"), "application/json");
  server.on("GET", "/api/models", Reply::text("down", 503));
  EXPECT_EQ(call("fetch_model_presets").error(), "HTTP 503 Service Unavailable: down");
  // The connection ends without a reply, so there is no status to report and the message begins
  // with "network: " in place of "HTTP".
  server.on("GET", "/api/models", Reply::dropped());
  const auto dropped = call("fetch_model_presets");
  EXPECT_TRUE(dropped.error().starts_with("network: ")) << dropped.error();
}

TEST_F(ModelCommands, RefreshPromptCacheCountsTemplates) {
  // One template, "nl", under "upgrade" makes the expected count 1; the version is not counted.
  server.on("GET", "/api/prompts", Reply::json(R"({"version":"1","upgrade":{"nl":{"template":"T"}}})"));
  EXPECT_EQ(call("refresh_prompt_cache"), CommandResult(Json(1)));
  server.on("GET", "/api/prompts", Reply::text("no", 500));
  EXPECT_EQ(call("refresh_prompt_cache").error().rfind("HTTP 500", 0), 0U);
}

// A page command that waits on a vendor that does not answer ends when the process shuts down,
// with the request cancelled: it neither waits for its time-out nor tries again.
TEST_F(ModelCommands, CommandsWaitingOnAHangingVendorEndAtTheShutdown) {
  // A custom endpoint needs no key, so the trial transcription gets as far as its request without
  // anything in the store.
  auto s = settings::Settings::defaults();
  s.transcription_vendor = "custom";
  s.custom_transcription_url = server.base_url() + "/local/v1";
  ASSERT_TRUE(context->settings_file().save_settings(s));
  // One gate holds back all the replies below. Each reply shares ownership of it, so it lasts as
  // long as the server may still be waiting on it.
  const auto never = std::make_shared<testing::ReplyGate>();
  const auto hanging = [never](Reply r) {
    r.gate = never;
    return r;
  };
  server.on("GET", "/openai/v1/models", hanging(Reply::json(R"({"data":[]})")));
  server.on("GET", "/api/models", hanging(Reply::json("{}")));
  server.on("GET", "/api/prompts", hanging(Reply::json(R"({"version":"1","upgrade":{}})")));
  server.on("POST", "/local/v1/audio/transcriptions", hanging(Reply::json(R"({"text":"This is a test."})")));
  struct Case {
    const char* command;
    Json args;
    const char* path;  // where it waits
  };
  const Case cases[] = {
      {"list_llm_models", {{"vendor", "groq"}, {"apiKey", "gsk_typed_key_0123"}}, "/openai/v1/models"},
      {"fetch_model_presets", Json::object(), "/api/models"},
      {"refresh_prompt_cache", Json::object(), "/api/prompts"},
      {"smoke_test_pipeline", Json::object(), "/local/v1/audio/transcriptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A stop request cannot be taken back, so each command gets a new source. Its token has to be
    // in the context before the command is invoked.
    std::stop_source shutdown;
    context->shutdown = shutdown.get_token();
    // Requests are counted from here, so that the checks below concern this command alone.
    const std::size_t before = server.requests_to(c.path).size();
    // Shared with the callback, which may run after an assertion has already left the test. A
    // promise cannot be copied, so the pointer also lets the callback be.
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    // Invoked directly and not through call, because the test has to go on to the shutdown while
    // the answer is still outstanding.
    dispatcher.invoke(CommandArgs(c.command, c.args), [answer](CommandResult r) { answer->set_value(std::move(r)); });
    // Waiting for the request to arrive ensures that the shutdown meets a command already waiting
    // on its vendor, and not one that has yet to send anything.
    ASSERT_TRUE(
        testing::eventually([&] { return server.requests_to(c.path).size() > before; }, std::chrono::seconds(60)))
        << "never reached " << c.path;
    shutdown.request_stop();
    // The minute is an upper limit for slow machines; the wait ends as soon as the answer is
    // there.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no answer after the shutdown";
    const auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("cancelled"), std::string::npos) << result.error();
    EXPECT_EQ(server.requests_to(c.path).size(), before + 1) << "tried again after the shutdown";
  }
  // Lets the held replies go once every command has ended, before the fixture takes the server
  // down.
  never->open();
}

TEST_F(ModelCommands, SmokeTestOfACustomEndpointNeedsItsAddressAndNoKey) {
  auto s = settings::Settings::defaults();
  s.transcription_vendor = "custom";
  // An address of blanks counts as none, so the command answers at once and the server sees no
  // request.
  s.custom_transcription_url = "  ";
  ASSERT_TRUE(context->settings_file().save_settings(s));
  EXPECT_EQ(call("smoke_test_pipeline").error(), kNoTranscriptionCredentials);
  EXPECT_TRUE(server.requests().empty());

  // A vendor's stored key stays with its vendor, and the model given for the endpoint is used.
  store().put("api_key_groq", "gsk_not_for_custom");
  // The slash at the end must not be doubled: the request is expected at
  // /local/v1/audio/transcriptions.
  s.custom_transcription_url = server.base_url() + "/local/v1/";
  s.custom_transcription_model = "whisper-local";
  ASSERT_TRUE(context->settings_file().save_settings(s));
  server.on("POST", "/local/v1/audio/transcriptions", Reply::json(R"({"text":"This is a test."})"));
  EXPECT_EQ(call("smoke_test_pipeline"), CommandResult(Json("This is a test.")));
  const auto sent = server.requests_to("/local/v1/audio/transcriptions");
  ASSERT_EQ(sent.size(), 1U);
  // No header at all, not an empty one: the groq key in the store must not be sent to an endpoint
  // of the user's own.
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  EXPECT_NE(sent[0].body.find("whisper-local"), std::string::npos);

  // A refusing endpoint is reported with its failure, not as missing credentials.
  server.on("POST", "/local/v1/audio/transcriptions", Reply::text("model not loaded", 400));
  const auto refused = call("smoke_test_pipeline");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), kNoTranscriptionCredentials);
}

TEST_F(ModelCommands, SmokeTestChoosesItsEndpointAndRetriesOnceAfterATransientFailure) {
  auto s = settings::Settings::defaults();
  s.transcription_vendor = "custom";
  s.custom_transcription_url = server.base_url();
  ASSERT_TRUE(context->settings_file().save_settings(s));

  // The relay wins whatever the vendor.
  s.use_relay = true;
  ASSERT_TRUE(context->settings_file().save_settings(s));
  store().put("api_key_aig_token", "relay-token");
  // The account id is read from the hosts in force during the test, so the path follows them and
  // is not written out here.
  const std::string relay = "/v1/" + hosts::service_hosts().gateway_account_id + "/ondrel/groq/audio/transcriptions";
  // The first attempt gets 503, which counts as passing, and the second succeeds. Two requests in
  // all therefore mean exactly one retry.
  server.on_sequence("POST", relay, {Reply::text("busy", 503), Reply::json(R"({"text":"This is a test."})")});
  EXPECT_EQ(call("smoke_test_pipeline"), CommandResult(Json("This is a test.")));
  EXPECT_EQ(server.requests_to(relay).size(), 2U);

  // Without the relay token: the vendor's key; a refused key is answered at once.
  store().put("api_key_aig_token", "");
  // The relay is still switched on in these settings. With its token emptied the choice falls to
  // the vendor, and the vendor has no key yet, so the first call below fails for want of
  // credentials.
  s.transcription_vendor = "groq";
  ASSERT_TRUE(context->settings_file().save_settings(s));
  EXPECT_EQ(call("smoke_test_pipeline").error(), kNoTranscriptionCredentials);
  store().put("api_key_groq", "gsk");
  server.on("POST", "/openai/v1/audio/transcriptions", Reply::text("bad key", 401));
  const auto refused = call("smoke_test_pipeline");
  ASSERT_FALSE(refused);
  // A 401 would be the same on a second try, so there is one request here where the 503 above led
  // to two.
  EXPECT_EQ(server.requests_to("/openai/v1/audio/transcriptions").size(), 1U);
}

}  // namespace
}  // namespace parlix::app::commands

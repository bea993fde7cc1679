#include "fake_services.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/service_hosts.h"
#include "jobs/vertex_job_config.h"
#include "library/settings.h"
#include "speech/vendor_config.h"

namespace parlix::test_host {
namespace {

using testing::RecordedRequest;
using testing::Reply;

// Longer than any test; the fake server cuts the wait short when it stops.
constexpr std::chrono::minutes kHangFor{10};

// A URL of the fake server without its scheme and authority.
std::string path_of(std::string_view url, const testing::FakeHttpServer& services) {
  const std::string base = services.base_url();
  return std::string(url.starts_with(base) ? url.substr(base.size()) : url);
}

// The clip of the settings' smoke test says "This is a test."; any other audio is Dutch speech.
Reply transcription(const RecordedRequest& request) {
  for (const auto& part : request.multipart()) {
    if (part.name == "file" && part.file_name == "smoke-test.wav") return Reply::json(R"({"text":"This is a test."})");
  }
  return Reply::json(R"({"text":"Dit is een testopname."})");
}

constexpr std::string_view kSummary =
    "TITLE: \"Testgesprek\"\nOVERVIEW:\nEen korte testopname.\nDECISIONS\n- Doorgaan\nACTIONS\n* Notulen sturen";

std::string chat_reply(std::string_view content) {
  return json::dump(json::Json{{"choices", json::Json::array({json::Json{{"message", {{"content", content}}}}})},
                               {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}, {"total_tokens", 12}}}});
}

// The requests differ by their token limit: a title (24), a checklist check (100, the first
// item covered, the others not), a summary (anything else).
Reply chat(const RecordedRequest& request) {
  const auto body = json::parse_strict(request.body);
  const int limit = body && body->is_object() ? body->value("max_tokens", 0) : 0;
  if (limit == 24) return Reply::json(chat_reply("Testgesprek"));
  if (limit == 100) return Reply::json(chat_reply("YES, NO, NO, NO, NO, NO, NO, NO"));
  return Reply::json(chat_reply(kSummary));
}

// Summaries of the default vendor, in one answer.
Reply vertex_generate(const RecordedRequest&) {
  return Reply::json(json::dump(json::Json{
      {"candidates",
       json::Json::array({json::Json{{"content", {{"parts", json::Json::array({{{"text", kSummary}}})}}}}})},
      {"usageMetadata", {{"promptTokenCount", 50}, {"candidatesTokenCount", 20}, {"totalTokenCount", 70}}}}));
}

// A premium transcription streamed in two pieces, then its usage.
Reply vertex_stream(const RecordedRequest&) {
  auto event = [](std::string_view json) { return "data: " + std::string(json) + "\n\n"; };
  return Reply::stream({
      event(R"({"candidates":[{"content":{"parts":[{"text":"**Spreker 1:** Dit is een "}]}}]})"),
      event(R"({"candidates":[{"content":{"parts":[{"text":"testopname."}]}}]})"),
      event(R"({"usageMetadata":{"promptTokenCount":50,"candidatesTokenCount":8,"totalTokenCount":58},)"
            R"("modelVersion":"gemini-test"})"),
  });
}

using Answer = Reply (*)(const RecordedRequest&);

// The route's answer, or, while `hang` is set, no answer for as long as the server runs.
testing::FakeHttpServer::Handler unless_hanging(Answer answer, const Hang& hang) {
  return [answer, hang](const RecordedRequest& request) {
    Reply reply = answer(request);
    if (hang->load()) reply.delay = kHangFor;
    return reply;
  };
}

// Groq's route (also a custom endpoint's, at the same address), OpenAI's and the relay's.
void script_speech_to_text(testing::FakeHttpServer& services, const Hang& hang) {
  services.on("POST", "/openai/v1/audio/transcriptions", unless_hanging(transcription, hang));
  services.on("POST", "/v1/audio/transcriptions", unless_hanging(transcription, hang));
  services.on("POST", path_of(transcription::relay_base_url(), services) + "/audio/transcriptions",
              unless_hanging(transcription, hang));
}

void script_chat(testing::FakeHttpServer& services, const Hang& hang) {
  services.on("POST", "/openai/v1/chat/completions", unless_hanging(chat, hang));
  services.on("POST", path_of(transcription::relay_base_url(), services) + "/chat/completions",
              unless_hanging(chat, hang));
}

// Upgrades and summaries go to Vertex AI through the relay (a user's own project needs a
// Google sign-in), with the model and region of the default settings.
void script_vertex(testing::FakeHttpServer& services, const Hang& hang) {
  const settings::Settings defaults;
  const std::string model = path_of(upgrades::relay_vertex_base_url(), services) +
                            fmt::format("/v1/projects/{}/locations/{}/publishers/google/models/{}",
                                        upgrades::kRelayProject, defaults.upgrade_region, defaults.upgrade_model);
  services.on("POST", model + ":streamGenerateContent", unless_hanging(vertex_stream, hang));
  services.on("POST", model + ":generateContent", unless_hanging(vertex_generate, hang));
}

// What the page asks the vendors and the account service outside the recording's way: none of
// it is scripted (the host starts without a prompt cache and lists no models), but it can hang.
Reply not_found(const RecordedRequest&) { return Reply::text("no route", 404); }

void script_page_requests(testing::FakeHttpServer& services, const Hang& hang) {
  services.on("GET", "/openai/v1/models", unless_hanging(not_found, hang));
  services.on("GET", "/api/prompts", unless_hanging(not_found, hang));
}

}  // namespace

void script_fake_services(testing::FakeHttpServer& services, Hang hang) {
  script_page_requests(services, hang);
  script_speech_to_text(services, hang);
  script_chat(services, hang);
  script_vertex(services, hang);
}

}  // namespace parlix::test_host

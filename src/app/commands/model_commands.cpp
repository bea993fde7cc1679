/*
 * Runs four page commands against outside services and turns each outcome into a JSON value or an
 * error text. For a model list, control goes from choosing a key through the request and a strict
 * parse to models_from_reply, which works on the parsed reply alone. The smoke test reads the
 * settings file, picks an endpoint and tries it at most twice over the shared client, while the
 * two list fetches make a client per call. The context's shutdown token goes into each outgoing
 * call.
 */
#include "app/commands/model_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/commands/settings_commands.h"
#include "base/http_client.h"
#include "base/http_failure.h"
#include "base/http_status.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/service_hosts.h"
#include "base/text.h"
#include "base/try.h"
#include "speech/prompt_cache.h"
#include "speech/transcription_endpoint.h"
#include "speech/warmup.h"

namespace parlix::app::commands {
namespace {

constexpr std::size_t kErrorBodyBytes = 300;

// Failure to create a client comes back as text: list_llm_models passes it on unchanged,
// fetch_model_presets puts "client: " in front.
std::expected<std::unique_ptr<http::HttpClient>, std::string> fresh_client() {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.request_timeout = std::chrono::seconds(15);
  return http::HttpClient::create(options);
}

// A non-object entry, a missing member and a non-string value all give an empty text, which
// models_from_reply takes as "skip this entry", so one odd entry does not fail the whole list.
std::string text_member(const json::Json& entry, const char* name) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer leads into `body`, so it holds only while `body` lives unchanged; null covers a
// missing member and one of another type.
const json::Json* array_member(const json::Json& body, const char* name) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(name);
  return it != body.end() && it->is_array() ? &*it : nullptr;
}

// A model that does not state its methods counts as unsupported. The is_string test must come
// first, as reading a number or null as text would throw.
bool supports_generate_content(const json::Json& entry) {
  const json::Json* methods = array_member(entry, "supportedGenerationMethods");
  if (!methods) return false;
  return std::any_of(methods->begin(), methods->end(),
                     [](const json::Json& m) { return m.is_string() && m.get<std::string>() == "generateContent"; });
}

struct ModelsParams {
  std::string vendor;
  std::optional<std::string> api_key;
};

// The key the page typed, else (nothing, blanks or the masked form) the stored one.
std::string key_to_use(const CommandContext& c, const ModelsParams& p) {
  std::string given = p.api_key.value_or("");
  const bool known =
      p.vendor == credentials::groq || p.vendor == credentials::openai || p.vendor == credentials::gemini;
  // The store is not asked for an unknown vendor. With "abc" typed, list_llm_models goes on to its
  // "Unknown vendor" error; with nothing typed it stops earlier at "No API key".
  if (!known) return given;
  // A masked key is made of bullets and the key's tail, never a key of its own.
  if (!text::trim(given).empty() && !is_masked_key(given)) return given;
  return c.credentials().get_key(p.vendor).value_or("");
}

CommandResult list_llm_models(const CommandContext& c, const ModelsParams& p) {
  const std::string key = key_to_use(c, p);
  if (text::trim(key).empty()) return std::unexpected(std::string("No API key"));
  auto client = TRY(fresh_client());
  const auto h = hosts::service_hosts();
  http::Request request;
  if (p.vendor == "groq") {
    request.url = h.groq_api + "/openai/v1/models";
    request.headers.push_back({"Authorization", "Bearer " + key});
  } else if (p.vendor == "openai") {
    request.url = h.openai_api + "/v1/models";
    request.headers.push_back({"Authorization", "Bearer " + key});
  } else if (p.vendor == "gemini") {
    // Here the key travels in the query, so it is percent-encoded: a raw "&" or "#" would end the
    // parameter early.
    request.url = h.gemini_api + "/v1beta/models?key=" + text::percent_encode(key);
  } else {
    return std::unexpected(
        fmt::format("Unknown vendor '{}'. Supported: gemini, openai, groq.", text::excerpt(p.vendor)));
  }
  // A key the page typed is a secret from now on: no error text or log line may quote it.
  redact::remember(key);
  const auto response = client->send(request, c.shutdown);
  if (auto failure = http::failure_of(response)) {
    // Status 0 means no HTTP answer came, so there is no body to quote. Otherwise secrets are
    // replaced before the cut to 300 bytes; cutting first could leave part of a key that no longer
    // matches the remembered one.
    if (failure->status != 0)
      return std::unexpected(fmt::format("{}: {}", http::status_text(failure->status),
                                         text::truncate_bytes(redact::secrets(failure->body), kErrorBodyBytes)));
    return std::unexpected(redact::secrets(failure->with_code()));
  }
  auto body = json::parse_strict(response->body);
  if (!body) return std::unexpected("parse: " + body.error().to_string());
  // Each row carries both members, with null for a missing name: {"id": "gpt-4o", "display_name":
  // null}.
  json::Json list = json::Json::array();
  for (const auto& m : models_from_reply(p.vendor, *body))
    list.push_back({{"id", m.id}, {"display_name", m.display_name ? json::Json(*m.display_name) : json::Json()}});
  return list;
}

// The reply goes back as one JSON text and is not parsed here, so a malformed list is not noticed
// at this point. Invalid UTF-8 is replaced first because a JSON string must be valid UTF-8.
CommandResult fetch_model_presets(const CommandContext& c) {
  auto client = fresh_client();
  if (!client) return std::unexpected("client: " + client.error());
  http::Request request;
  request.url = hosts::service_hosts().account_service + "/api/models";
  request.headers.push_back({"Accept", "application/json"});
  const auto response = (*client)->send(request, c.shutdown);
  if (auto failure = http::failure_of(response)) {
    if (failure->status == 0) return std::unexpected(failure->as_network());
    return std::unexpected(
        fmt::format("HTTP {}: {}", http::status_text(failure->status), redact::secrets(failure->body)));
  }
  return text::from_utf8_lossy(response->body);
}

CommandResult refresh_prompt_cache(const CommandContext& c) {
  auto stored = TRY(prompt_cache::fetch_and_store(*c.clock, c.shutdown));
  return stored;
}

std::optional<transcription::VendorConfig> smoke_test_endpoint(const CommandContext& c, const settings::Settings& s) {
  auto endpoint = transcription::transcription_endpoint(s, c.credentials());
  // A gateway token settles the choice before any key or address is looked at. Without one,
  // nullopt tells the caller that nothing usable is stored.
  if (endpoint.gateway_token) return endpoint;
  // A custom endpoint is tested with no key (a local server needs none) once it has an address;
  // the vendors' endpoints need their key.
  if (endpoint.custom_endpoint ? text::trim(s.custom_transcription_url).empty() : endpoint.api_key.empty())
    return std::nullopt;
  return endpoint;
}

CommandResult smoke_test_pipeline(const CommandContext& c) {
  auto loaded = c.settings_file().load_settings();
  if (!loaded) return std::unexpected(loaded.error().message);
  const auto endpoint = smoke_test_endpoint(c, *loaded);
  if (!endpoint) return std::unexpected(std::string(kNoTranscriptionCredentials));
  // Both attempts and the warm-up between them share this client, so the retry can use the
  // connection the warm-up opened; a fresh client would lose it.
  auto& client = http::HTTP_CLIENT();
  auto first = warmup::smoke_test_pipeline(client, *endpoint, c.shutdown);
  if (first) {
    log::line("smoke-test", "OK: {}", text::debug_quoted(*first));
    return *first;
  }
  // A failure once the shutdown began is not retried: the process is on its way out.
  if (!transcription::is_transient(first.error()) || c.shutdown.stop_requested()) {
    log::line("smoke-test", "FAIL: {}", first.error().to_log_string());
    return std::unexpected(first.error().to_log_string());
  }
  log::line("smoke-test", "transient ({}) \u2014 warming up + retrying once", first.error().code());
  warmup::warmup_connection(client, c.shutdown);
  auto second = warmup::smoke_test_pipeline(client, *endpoint, c.shutdown);
  if (second) {
    log::line("smoke-test", "OK on retry: {}", text::debug_quoted(*second));
    return *second;
  }
  // The second error is reported whatever its kind, and it replaces the first, which stays only as
  // a code in the log.
  log::line("smoke-test", "FAIL on retry: {}", second.error().to_log_string());
  return std::unexpected(second.error().to_log_string());
}

}  // namespace

std::vector<ModelInfo> models_from_reply(std::string_view vendor, const json::Json& body) {
  std::vector<ModelInfo> models;
  const bool gemini = vendor == "gemini";
  // A reply without the expected array yields an empty list, not an error. Any vendor other than
  // "gemini" is read from "data".
  const json::Json* list = array_member(body, gemini ? "models" : "data");
  if (!list) return models;
  for (const auto& entry : *list) {
    if (gemini) {
      // The prefix is 7 bytes long: "models/gemini-pro" becomes "gemini-pro", and a bare "models/"
      // becomes empty and is dropped below.
      std::string id = text_member(entry, "name");
      while (id.starts_with("models/")) id.erase(0, 7);
      if (id.empty() || !supports_generate_content(entry)) continue;
      // Calling find is sound here because a non-empty id has already shown that the entry is an
      // object.
      const auto name = entry.find("displayName");
      models.push_back({std::move(id), name != entry.end() && name->is_string()
                                           ? std::optional<std::string>(name->get<std::string>())
                                           : std::nullopt});
      continue;
    }
    std::string id = text_member(entry, "id");
    if (id.empty()) continue;
    // Groq's list is filtered by exclusion: "whisper-large-v3" goes, other chat models stay. The
    // other branch admits listed prefixes only, so "gpt-4o" stays and "text-embedding-3-small"
    // goes. Case matters in both.
    const bool keep = vendor == "groq" ? !id.starts_with("whisper-") && id.find("-tts-") == std::string::npos
                                       : id.starts_with("gpt-") || id.starts_with("o1") || id.starts_with("o3") ||
                                             id.starts_with("chatgpt-");
    if (keep) models.push_back({std::move(id), std::nullopt});
  }
  // Ids compare byte by byte, ascending for Groq and descending otherwise, which puts "gpt-4o"
  // before "gpt-4" and that before "gpt-3.5". Equal ids are kept, in reply order.
  if (vendor == "groq")
    std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  else
    std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  return models;
}

void register_model_commands(CommandDispatcher& d, const SharedContext& context) {
  // Each handler's [c] copies the SharedContext itself, not this reference, so it stays usable
  // after registration returns.
  const auto& c = context;
  d.add<ModelsParams>(
      "list_llm_models",
      [](const CommandArgs& args) -> ArgResult<ModelsParams> {
        auto vendor = TRY(args.text("vendor"));
        auto key = TRY(args.optional_text("apiKey"));
        return ModelsParams{std::move(vendor), std::move(key)};
      },
      [c](const ModelsParams& p) { return list_llm_models(*c, p); });
  d.add<NoArgs>("fetch_model_presets", no_args, [c](NoArgs) { return fetch_model_presets(*c); });
  d.add<NoArgs>("refresh_prompt_cache", no_args, [c](NoArgs) { return refresh_prompt_cache(*c); });
  d.add<NoArgs>("smoke_test_pipeline", no_args, [c](NoArgs) { return smoke_test_pipeline(*c); });
}

}  // namespace parlix::app::commands

/*
 * Builds the endpoint records the speech and chat clients work from, and turns such a record into
 * authentication headers. The factories settle the base URL, model and credential once, so
 * add_auth_headers needs only the finished record and no vendor name. Relay records carry a
 * gateway token and an empty key; direct ones carry a key and no token.
 */
#include "speech/vendor_config.h"

#include <fmt/format.h>

#include "base/service_hosts.h"

namespace parlix::transcription {
namespace {

// "/" never occurs inside a multi-byte UTF-8 sequence, so trimming bytes trims characters.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Paths starting with "/" are appended later, so "host/v1//" becomes "host/v1" to avoid a
  // doubled slash. A URL of slashes alone ends up empty.
  return std::string(url);
}

std::string or_default(std::string_view value, std::string_view fallback) {
  // Both choices are views; the copy gives the record its own text, independent of the caller's
  // buffers.
  return std::string(value.empty() ? fallback : value);
}

VendorConfig make(std::string_view api_key, std::string base_url, std::string model) {
  // The fields are filled by position, so reordering VendorConfig's members means changing each of
  // these initialisers.
  return VendorConfig{std::string(api_key), std::move(base_url), std::move(model), std::nullopt, false};
}

VendorConfig make_custom(std::string_view api_key, std::string_view custom_url, std::string model) {
  return VendorConfig{std::string(api_key), trim_trailing_slashes(custom_url), std::move(model), std::nullopt, true};
}

}  // namespace

VendorConfig VendorConfig::for_transcription(std::string_view vendor, std::string_view api_key, std::string_view model,
                                             std::string_view custom_url, std::string_view custom_model) {
  // A custom endpoint takes custom_model and ignores model, so a name picked for a hosted vendor
  // does not leak into it.
  if (vendor == "custom") return make_custom(api_key, custom_url, or_default(custom_model, "whisper-large-v3"));
  const auto hosts = hosts::service_hosts();
  if (vendor == "openai") return make(api_key, hosts.openai_api + "/v1", or_default(model, "whisper-1"));
  // Any other vendor value lands here: "groq", but also an unknown one or "OpenAI" with capitals.
  return make(api_key, hosts.groq_api + "/openai/v1", or_default(model, "whisper-large-v3"));
}

VendorConfig VendorConfig::for_llm(std::string_view vendor, std::string_view api_key, std::string_view model,
                                   std::string_view custom_url, std::string_view custom_model) {
  if (vendor == "custom") return make_custom(api_key, custom_url, or_default(custom_model, "llama3.2"));
  const auto hosts = hosts::service_hosts();
  if (vendor == "openai") return make(api_key, hosts.openai_api + "/v1", or_default(model, "gpt-4o-mini"));
  if (vendor == "gemini")
    return make(api_key, hosts.gemini_api + "/v1beta/openai", or_default(model, "gemini-2.5-flash"));
  return make(api_key, hosts.groq_api + "/openai/v1", or_default(model, "llama-3.3-70b-versatile"));
}

VendorConfig VendorConfig::for_relay_transcription(std::string_view relay_token, std::string_view model) {
  return VendorConfig{"", relay_base_url(), or_default(model, "whisper-large-v3"), std::string(relay_token), false};
}

VendorConfig VendorConfig::for_relay_llm(std::string_view relay_token, std::string_view model) {
  return VendorConfig{"", relay_base_url(), or_default(model, "llama-3.3-70b-versatile"), std::string(relay_token),
                      false};
}

std::string relay_route(std::string_view provider) {
  const auto hosts = hosts::service_hosts();
  // The local variable shares its name with the namespace; lookup before "::" skips variables, so
  // hosts::kGatewayName still finds the namespace.
  return fmt::format("{}/v1/{}/{}/{}", hosts.ai_gateway, hosts.gateway_account_id, hosts::kGatewayName, provider);
}

std::string relay_base_url() { return relay_route("groq"); }

void add_auth_headers(const VendorConfig& config, std::vector<http::Header>& headers) {
  // A token wins over a key, so the two kinds of authentication are never sent together.
  if (config.gateway_token) {
    headers.push_back({"cf-aig-authorization", "Bearer " + *config.gateway_token});
    // Asks the gateway to bypass its response cache, so repeating an identical request gets a
    // fresh answer.
    headers.push_back({"cf-aig-skip-cache", "true"});
  } else if (!config.api_key.empty()) {
    headers.push_back({"Authorization", "Bearer " + config.api_key});
  }
}

}  // namespace parlix::transcription

#pragma once
// One OpenAI-compatible endpoint of the speech-to-text and chat clients, reached directly with
// the user's key or through the relay gateway with a gateway token, and the headers that
// authenticate a request to it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"

namespace parlix::transcription {

struct VendorConfig {
  std::string api_key{};   // empty in relay mode, or when a custom endpoint has no key
  std::string base_url{};  // "/audio/transcriptions" and "/chat/completions" are appended
  std::string model{};
  std::optional<std::string> gateway_token{};  // present exactly in relay mode
  // The user's own endpoint: it may need no key (a local server), so an empty key is no
  // reason to leave it alone.
  bool custom_endpoint = false;

  // Direct endpoints; the vendor value is compared exactly. None of them fails.
  static VendorConfig for_transcription(std::string_view vendor, std::string_view api_key, std::string_view model,
                                        std::string_view custom_url, std::string_view custom_model);
  static VendorConfig for_llm(std::string_view vendor, std::string_view api_key, std::string_view model,
                              std::string_view custom_url, std::string_view custom_model);
  // Relay endpoints: always the gateway's route to Groq.
  static VendorConfig for_relay_transcription(std::string_view relay_token, std::string_view model);
  static VendorConfig for_relay_llm(std::string_view relay_token, std::string_view model);
};

// The relay gateway's route to one provider: "<gateway>/v1/<account id>/ondrel/<provider>".
std::string relay_route(std::string_view provider);
// The route the relay endpoints use (provider "groq").
std::string relay_base_url();

// "cf-aig-authorization" and "cf-aig-skip-cache" with a gateway token, else "Authorization"
// with a non-empty key, else nothing.
void add_auth_headers(const VendorConfig& config, std::vector<http::Header>& headers);

}  // namespace parlix::transcription

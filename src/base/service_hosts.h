#pragma once
// Where the outside services live. These are constants of the build; the one way to move them
// (to a fake server on 127.0.0.1) is the test override below, which no setting, environment
// variable or command reaches.
#include <optional>
#include <string>
#include <string_view>

namespace parlix::hosts {

// Base URLs with scheme and without a trailing "/".
struct ServiceHosts {
  std::string groq_api{};            // "https://api.groq.com"
  std::string openai_api{};          // "https://api.openai.com"
  std::string gemini_api{};          // Google Generative Language API
  std::string ai_gateway{};          // relay gateway; paths "/v1/<account id>/<gateway>/..."
  std::string gateway_account_id{};  // not a URL: the relay gateway's account id
  std::string account_service;       // the account service ("/api/models", "/api/prompts", ...)
  std::string google_oauth;          // Google OAuth 2.0 token endpoint host ("/token")
  std::string vertex_ai{};           // Vertex AI service host, region "global"
  // Regional Vertex AI host with "{region}" in place of the region name.
  std::string vertex_ai_regional{};
  std::string cloud_storage{};  // Cloud Storage JSON API
  std::string updates{};        // release manifest base
};

// The hosts this build talks to (or the test override while one is set). Returns a copy, so a
// caller never sees a half-changed set.
ServiceHosts service_hosts();

// The built-in hosts, ignoring any override.
ServiceHosts build_hosts();

// The Vertex AI base URL for a region: the service host for "global", else the regional host.
std::string vertex_ai_base(const ServiceHosts& h, std::string_view region);

// The relay gateway's name in its paths.
inline constexpr std::string_view kGatewayName = "ondrel";

namespace testing {
// For tests only: replaces the hosts until clear_override(). Not thread-safe against requests
// already being built; set it before the code under test runs.
void set_override(ServiceHosts hosts);
void clear_override();
// Every host at one base URL (a fake server), the account id kept.
ServiceHosts all_at(std::string_view base_url);
}  // namespace testing

}  // namespace parlix::hosts

/*
 * Assembles the page's policy text from a script hash, the audio server's origin and the remote
 * origins. An empty source is left out, so a policy can be built while no audio server runs. The
 * hash and the origins come from separate helpers and meet only in the final format call.
 */
#include "app/bridge/content_security_policy.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace parlix::csp {

namespace {

constexpr std::string_view kRelayOrigin = "https://gateway.ai.cloudflare.com";

std::string sources_text(std::string_view first, const std::vector<std::string>& rest) {
  std::string out(first);
  for (const auto& source : rest) {
    if (source.empty()) continue;
    out += ' ';
    out += source;
  }
  return out;
}

}  // namespace

std::string content_security_policy(const PolicySources& sources) {
  std::vector<std::string> connect{sources.audio_origin};
  connect.insert(connect.end(), sources.remote_origins.begin(), sources.remote_origins.end());
  // A browser that understands hashes ignores 'unsafe-inline' in script-src once a hash stands
  // beside it; style-src carries no hash, so there it takes effect.
  return fmt::format(
      "default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; connect-src {}; "
      "media-src {}",
      sources_text("'self' 'unsafe-inline'", {sources.script_digest}), sources_text("'self'", connect),
      sources_text("'self'", {sources.audio_origin}));
}

std::string script_digest(std::span<const unsigned char> script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(script.data(), script.size(), digest);
  // Base64 turns the 32 digest bytes into 4 * ((32 + 2) / 3) = 44 characters; the extra byte holds
  // the NUL that EVP_EncodeBlock writes and leaves out of its returned length.
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(base64), length));
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  const auto origin = url.substr(0, host_end);
  return origin.size() > scheme_end + 3 ? std::string(origin) : std::string{};
}

std::vector<std::string> remote_origins() {
  return {"https://*.groq.com", "https://api.openai.com", "https://generativelanguage.googleapis.com",
          origin_of(PARLIX_ACCOUNT_BASE_URL), std::string(kRelayOrigin)};
}

}  // namespace parlix::csp

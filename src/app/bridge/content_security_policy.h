#pragma once
// The content security policy sent with the page: only the page's own files run, and the page
// may reach only itself, the session-audio server on loopback and the outside services.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::csp {

struct PolicySources {
  std::string script_digest;                // "'sha256-<Base64>'" of the page's script
  std::string audio_origin;                 // "http://127.0.0.1:PORT"; empty while no server runs
  std::vector<std::string> remote_origins;  // HTTPS origins in connect-src, in order
};

// "default-src 'self'; script-src ...; style-src ...; connect-src ...; media-src ..."
std::string content_security_policy(const PolicySources& sources);

// "'sha256-" + Base64(SHA-256(script)) + "'": 53 characters.
std::string script_digest(std::span<const unsigned char> script);

// The Groq API's sub-domains, the OpenAI API, Google's Generative Language API, the account
// service and the relay, in that order.
std::vector<std::string> remote_origins();

// "https://host[:port]" of a URL; empty when it has no scheme and host.
std::string origin_of(std::string_view url);

}  // namespace parlix::csp

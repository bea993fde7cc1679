#pragma once
// What every Vertex AI, OAuth token and cloud-storage call shares: the target record and the
// failure kinds with their stable codes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_failure.h"

namespace parlix::vertex {

enum class VertexErrorKind {
  auth,            // getting an access token failed
  not_found,       // HTTP 404
  unauthorized,    // HTTP 401 or 403
  rate_limited,    // HTTP 429
  server_busy,     // HTTP 500 to 599
  network,         // connecting, sending, or reading a streamed reply failed
  timeout,         // the transport's time-out
  file_too_large,  // HTTP 413, or local audio over the inline limit
  bad_request,     // HTTP 400
  parse,           // a reply that cannot be read or holds no text
  other,
  config,  // a target value that cannot be put into a request (checked before any request)
};

// The stable short code: "auth", "not_found", ...
std::string_view code(VertexErrorKind kind);

// The kind of a failed exchange. A 413 is "other" here: the calls that send audio name it
// file_too_large themselves.
VertexErrorKind failure_kind(http::FailureKind kind);

struct VertexError {
  VertexErrorKind kind = VertexErrorKind::other;
  std::string message;

  std::string_view code() const { return vertex::code(kind); }
  // "<code>: <message>"
  std::string to_string() const;
};

// One Vertex AI target. Relay mode (both optional fields present) sends the relay headers
// instead of a bearer token and builds the URL on the relay base URL.
struct VertexConfig {
  std::string project_id;
  std::string region;  // a region name such as "europe-west4", or "global"
  std::string model;   // "gemini-3.1-pro-preview"
  std::optional<std::string> relay_token;
  std::optional<std::string> relay_base_url;  // without trailing slashes

  static VertexConfig relay(std::string project_id, std::string region, std::string model, std::string relay_base_url,
                            std::string relay_token);
};

// The region, project and model end up in a URL path, so each must have its documented form
// (region: lower-case letters, digits and "-"; project: 6 to 30 lower-case letters, digits and
// "-", starting with a letter and not ending in "-"; model: letters, digits, ".", "-" and "_",
// starting with a letter or digit). Anything else is a "config" failure.
std::expected<void, VertexError> check_target(const VertexConfig& config);

}  // namespace parlix::vertex

#pragma once
// Requests to the system's own account service that carry this installation's account
// credential: the installation's identifier (in the path or the body) and the secret stored
// under device_secret (only ever in the Authorization header). Each request builds its own
// client and is sent once.
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"
#include "library/credentials.h"

namespace parlix::account {

inline constexpr std::string_view kMissingCredential = "No account credential is stored";
inline constexpr std::chrono::seconds kRequestTimeout{12};
inline constexpr std::chrono::seconds kConnectTimeout{5};

struct AccountRequest {
  http::Method method = http::Method::get;
  std::string path;                // appended to the service's base address unchanged
  std::optional<json::Json> body;  // sent as JSON, members sorted by name
};

struct AccountError {
  enum class Kind { missing_credential, network, status };
  Kind kind;
  // kMissingCredential; "Network error: <client's text>"; for a status, its text as
  // http::status_text gives it ("500 Internal Server Error").
  std::string message;
  int status = 0;
  std::string body{};
  std::string_view code() const;
};

// A stable, non-empty identifier of this installation: a digest of the machine's id (or its
// host name), so the service never sees the machine id itself.
std::string account_id();

// The stored account secret; empty when none is stored; the store's error text.
std::expected<std::string, std::string> account_secret(const credentials::Credentials& store);

// Sends one request with the secret. A missing or unreadable secret sends nothing. Success is
// a 2xx response, handed back whole. A stop ends the request at once (a network error).
std::expected<http::Response, AccountError> send(const credentials::Credentials& store, const AccountRequest& request,
                                                 std::stop_token stop = {});

}  // namespace parlix::account

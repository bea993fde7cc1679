#pragma once
// OAuth 2.0 access tokens from the user's Google application-default credentials (the file
// "gcloud auth application-default login" writes), exchanged at Google's token endpoint and
// kept in one process-wide cache until shortly before they expire. Only the authorised-user
// kind of file is usable; a service-account file is recognised and refused.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "speech/vertex_error.h"

namespace parlix::vertex {

struct AuthorizedUserCreds {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::optional<std::string> type;  // read, never consulted
};

// Parsed only to tell the user this kind is not supported.
struct ServiceAccountCreds {
  std::string client_email;
  std::string private_key;
  std::optional<std::string> token_uri;
  std::optional<std::string> type;
};

struct TokenResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;  // seconds; 3600 when absent
};

std::expected<AuthorizedUserCreds, std::string> parse_authorized_user(std::string_view text);
std::expected<ServiceAccountCreds, std::string> parse_service_account(std::string_view text);
std::expected<TokenResponse, std::string> parse_token_response(std::string_view text);

// GOOGLE_APPLICATION_CREDENTIALS when it names an existing file, else
// ~/.config/gcloud/application_default_credentials.json when that exists, else none.
std::optional<std::filesystem::path> adc_file_path();

// A token is reused while it is good for more than this.
inline constexpr std::chrono::seconds kTokenRefreshMargin{300};
// A longer lifetime from the token endpoint is cut to this, so no expiry can overflow.
inline constexpr std::chrono::seconds kMaxTokenLifetime{24 * 3600};

// The last token obtained and its expiry. Locked only to read or replace the pair, never
// across a file read or a request, so two callers that find it stale both refresh.
class TokenCache {
 public:
  explicit TokenCache(Clock& clock) : clock_(clock) {}

  // The cached token when now + the margin is strictly earlier than its expiry.
  std::optional<std::string> fresh_token() const;
  // Replaces the pair; the expiry is now + expires_in (3600 s when absent, capped).
  void store(std::string token, std::optional<std::uint64_t> expires_in);

 private:
  struct Entry {
    std::string token;
    Clock::steady_point expires_at;
  };
  Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

// Fetches access tokens through a cache. The process-wide instance is shared_access_tokens();
// tests build their own on a fake clock.
class AccessTokens {
 public:
  explicit AccessTokens(Clock& clock) : cache_(clock) {}

  // A cached token, or a fresh one from the credentials file; every failure is of kind "auth".
  std::expected<std::string, VertexError> get_access_token(std::stop_token stop = {});
  // Fails at once when the caller is in relay mode, which has no user token.
  std::expected<std::string, VertexError> get_access_token_cached(const std::optional<std::string>& relay_token,
                                                                  std::stop_token stop = {});

 private:
  TokenCache cache_;
};

// Exchanges the refresh token of the credentials at Google's token endpoint.
std::expected<TokenResponse, VertexError> mint_token_from_refresh(const AuthorizedUserCreds& creds,
                                                                  std::stop_token stop = {});

// The process's cache, on the real clock.
AccessTokens& shared_access_tokens();

}  // namespace parlix::vertex

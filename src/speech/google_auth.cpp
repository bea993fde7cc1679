/*
 * Turns the credentials file of the gcloud login into access tokens for Google requests.
 * AccessTokens::get_access_token leads: it asks the cache, and on a miss finds the file, parses
 * it, trades the refresh token for an access token and stores the result for the next caller. The
 * parsers report errors as plain strings, which get_access_token and mint_token_from_refresh wrap
 * as errors of kind auth. The cached entry is shared between threads under a mutex.
 */
#include "speech/google_auth.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/json_fields.h"
#include "base/redact.h"
#include "base/service_hosts.h"
#include "base/text.h"
#include "base/try.h"
#include "speech/reply_text.h"

namespace parlix::vertex {
namespace {

constexpr std::uint64_t kDefaultLifetimeSeconds = 3600;
// Limit passed to cut_body when a refusal of the token endpoint is quoted in an error message.
constexpr std::size_t kBodyQuoteLimit = 300;

VertexError auth_error(std::string message) { return VertexError{VertexErrorKind::auth, std::move(message)}; }

// A path that cannot be examined counts as missing; the error_code overload reports such trouble
// in `ec` instead of throwing.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// An unset or empty HOME falls through to the user database, so the lookup also works for a
// process started without a login environment.
std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r can return 0 and still find no entry, hence the test of `found`. pw_dir points into
  // `buffer`, so the path is copied out before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

// The first required field that is missing ends the parse with its error. `type` is optional and
// not compared with anything, so the three required fields alone decide whether a file is of this
// kind.
std::expected<AuthorizedUserCreds, std::string> parse_authorized_user(std::string_view text) {
  auto object = TRY(json_fields::parse_object(text));
  auto client_id = TRY(json_fields::required_string(object, "client_id"));
  auto client_secret = TRY(json_fields::required_string(object, "client_secret"));
  auto refresh_token = TRY(json_fields::required_string(object, "refresh_token"));
  auto type = TRY(json_fields::optional_string(object, "type"));
  // Registered before the credentials leave this function, so the redaction already knows both
  // secrets when later steps build error messages.
  redact::remember(client_secret);
  redact::remember(refresh_token);
  return AuthorizedUserCreds{std::move(client_id), std::move(client_secret), std::move(refresh_token), std::move(type)};
}

// get_access_token uses this as a yes-or-no test: client_email and private_key together mark a
// service-account file.
std::expected<ServiceAccountCreds, std::string> parse_service_account(std::string_view text) {
  auto object = TRY(json_fields::parse_object(text));
  auto client_email = TRY(json_fields::required_string(object, "client_email"));
  auto private_key = TRY(json_fields::required_string(object, "private_key"));
  auto token_uri = TRY(json_fields::optional_string(object, "token_uri"));
  auto type = TRY(json_fields::optional_string(object, "type"));
  return ServiceAccountCreds{std::move(client_email), std::move(private_key), std::move(token_uri), std::move(type)};
}

// A missing expires_in stays empty here; TokenCache::store fills in the default.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view text) {
  auto object = TRY(json_fields::parse_object(text));
  auto token = TRY(json_fields::required_string(object, "access_token"));
  auto expires_in = TRY(json_fields::optional_u64(object, "expires_in"));
  return TokenResponse{std::move(token), expires_in};
}

// Existence alone decides the choice. A variable that names a missing file is passed over for the
// one in the home folder, while a file that exists but cannot be read or parsed fails later in
// get_access_token, without a second choice.
std::optional<std::filesystem::path> adc_file_path() {
  if (const char* env = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); env && text::is_valid_utf8(env)) {
    std::filesystem::path path(env);
    if (!path.empty() && file_exists(path)) return path;
  }
  if (auto home = home_folder()) {
    auto path = *home / ".config" / "gcloud" / "application_default_credentials.json";
    if (file_exists(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> TokenCache::fresh_token() const {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  // A token stored with 3600 s is handed out until just before 3300 s have passed; at exactly 3300
  // s the two sides are equal and it counts as stale. A lifetime of 300 s or less is therefore
  // never reused.
  if (entry_ && now + kTokenRefreshMargin < entry_->expires_at) return entry_->token;
  return std::nullopt;
}

void TokenCache::store(std::string token, std::optional<std::uint64_t> expires_in) {
  const auto max_seconds = static_cast<std::uint64_t>(kMaxTokenLifetime.count());
  // The cap is applied to the unsigned number before it becomes a duration, so a huge value cannot
  // wrap to a negative one: 1000000 is cut to 86400.
  const auto lifetime = std::chrono::seconds(std::min(expires_in.value_or(kDefaultLifetimeSeconds), max_seconds));
  const auto expires_at = clock_.now() + lifetime;
  // Has to come before the move below, which leaves `token` without its text.
  redact::remember(token);
  std::lock_guard lock(mutex_);
  entry_ = Entry{std::move(token), expires_at};
}

// Sends one form post with a limit of 15 s and does not retry. No answer, a status outside success
// and an unreadable reply each get their own message, all of kind auth.
std::expected<TokenResponse, VertexError> mint_token_from_refresh(const AuthorizedUserCreds& creds,
                                                                  std::stop_token stop) {
  auto options = http::ClientOptions::library_defaults();
  options.request_timeout = std::chrono::seconds(15);
  auto client = http::one_shot_client(options);
  if (!client) return std::unexpected(auth_error("http client: " + client.error()));

  http::Request request;
  request.method = http::Method::post;
  request.url = hosts::service_hosts().google_oauth + "/token";
  request.body = http::FormBody{{
      {"client_id", creds.client_id},
      {"client_secret", creds.client_secret},
      {"refresh_token", creds.refresh_token},
      {"grant_type", "refresh_token"},
  }};
  auto response = (*client)->send(request, stop);
  if (!response) return std::unexpected(auth_error("token request: " + response.error().message));
  // `response` holding a value only says that the server answered; a refusal such as 400 arrives
  // here and not in the test above.
  if (!response->is_success()) {
    return std::unexpected(
        auth_error(fmt::format("token endpoint {}: {}", reply_text::status_with_reason(response->status),
                               reply_text::cut_body(response->body, kBodyQuoteLimit))));
  }
  auto parsed = parse_token_response(response->body);
  if (!parsed) return std::unexpected(auth_error("parse token response: " + parsed.error()));
  return std::move(*parsed);
}

// While the cached token is fresh the disk is not touched, so a changed credentials file takes
// effect only once that token goes stale.
std::expected<std::string, VertexError> AccessTokens::get_access_token(std::stop_token stop) {
  if (auto token = cache_.fresh_token()) return std::move(*token);

  const auto path = adc_file_path();
  if (!path) return std::unexpected(auth_error("No ADC credentials found. Run: gcloud auth application-default login"));
  auto text = files::read_text(*path);
  if (!text)
    return std::unexpected(auth_error(fmt::format("read ADC file {}: {}", path->string(), text.error().message())));

  auto creds = parse_authorized_user(*text);
  if (!creds) {
    // Tried only after the authorised-user parse has failed, and just to choose the message: a
    // file holding the fields of both kinds is used as an authorised user.
    if (parse_service_account(*text)) {
      return std::unexpected(auth_error(
          "Service-account JWT flow not yet implemented. Use `gcloud auth application-default login` for now."));
    }
    return std::unexpected(auth_error(fmt::format(
        "ADC file at {} is not a recognized credential format (expected authorized_user or service_account)",
        path->string())));
  }

  auto minted = TRY(mint_token_from_refresh(*creds, stop));
  // store takes its string by value and gets a copy here; the move in the return must stay after
  // it, or the cache would receive a moved-from string.
  cache_.store(minted.access_token, minted.expires_in);
  return std::move(minted.access_token);
}

std::expected<std::string, VertexError> AccessTokens::get_access_token_cached(
    const std::optional<std::string>& relay_token, std::stop_token stop) {
  // Presence counts, not content: even an empty relay token is refused, and this happens before
  // the cache is asked, so a cached user token is not handed out either.
  if (relay_token) {
    return std::unexpected(auth_error("Relay mode has no user OAuth2 token; fall back to Direct for storage access"));
  }
  return get_access_token(stop);
}

AccessTokens& shared_access_tokens() {
  // Built on the first call; the language makes that initialisation happen once even when several
  // threads arrive together. The cache keeps a reference to the clock, which must therefore live
  // as long.
  static AccessTokens tokens(real_clock());
  return tokens;
}

}  // namespace parlix::vertex

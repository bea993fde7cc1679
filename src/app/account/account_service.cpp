/*
 * Derives the installation's identifier and sends requests that carry the stored secret as a
 * bearer token. send() reads the secret first, then obtains a client, then fills in the request,
 * so a missing secret costs no network work. Failures are sorted into three kinds: no credential,
 * no HTTP status, or a failing status. Nothing is cached between calls.
 */
#include "app/account/account_service.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_failure.h"
#include "base/http_status.h"
#include "base/service_hosts.h"
#include "base/text.h"

namespace parlix::account {
namespace {

std::string machine_seed() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = files::read_bytes(path)) {
      const auto id = text::trim(*text);
      // A file that holds only whitespace counts as absent, and the next source is tried.
      if (!id.empty()) return std::string(id);
    }
  }
  char host[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so even a truncated name
  // ends in a null.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "parlix";
}

}  // namespace

std::string_view AccountError::code() const {
  switch (kind) {
    case Kind::missing_credential: return "missing_credential";
    case Kind::network: return "network";
    case Kind::status: return "status";
  }
  return "status";
}

std::string account_id() {
  const std::string seed = "parlix-account:" + machine_seed();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  std::string id;
  // Half of the 32-byte digest gives 32 hex digits; the padding keeps that length fixed, as byte
  // 10 becomes "0a".
  for (int i = 0; i < 16; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

std::expected<std::string, std::string> account_secret(const credentials::Credentials& store) {
  auto secret = store.get_key(credentials::device_secret);
  if (!secret) return std::unexpected(secret.error().message);
  return *secret;
}

std::expected<http::Response, AccountError> send(const credentials::Credentials& store, const AccountRequest& request,
                                                 std::stop_token stop) {
  const auto secret = account_secret(store);
  if (!secret || secret->empty())
    return std::unexpected(AccountError{AccountError::Kind::missing_credential, std::string(kMissingCredential)});

  http::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.request_timeout = kRequestTimeout;
  auto client = http::HttpClient::create(options);
  // The second attempt uses default options, so the two time-outs above apply only when the first
  // succeeds.
  if (!client) client = http::HttpClient::create();
  if (!client) return std::unexpected(AccountError{AccountError::Kind::network, "Network error: " + client.error()});

  http::Request r;
  r.method = request.method;
  r.url = hosts::service_hosts().account_service + request.path;
  r.headers.push_back({"Authorization", "Bearer " + *secret});
  // nlohmann::json keeps object members in key order, so the round trip sorts them: {"b":1,"a":2}
  // leaves as {"a":2,"b":1}.
  if (request.body) r.body = http::JsonBody{json::dump(nlohmann::json::parse(json::dump(*request.body)))};
  auto response = (*client)->send(r, std::move(stop));
  if (auto failure = http::failure_of(response)) {
    // Status 0 marks a failure that has no HTTP status to report.
    if (failure->status == 0)
      return std::unexpected(AccountError{AccountError::Kind::network, "Network error: " + failure->message});
    return std::unexpected(AccountError{AccountError::Kind::status, http::status_text(failure->status), failure->status,
                                        std::move(failure->body)});
  }
  return std::move(*response);
}

}  // namespace parlix::account

#pragma once
// What went wrong with one HTTP request, in the kinds callers decide on (show, retry, give up).
// Every service client maps its transport failures and statuses through here, so a time-out, a
// refused connection or a 503 mean the same in speech-to-text, Vertex AI, cloud storage, chat,
// the account service and the model lists. Once a status line has arrived, the status decides,
// whatever happened to the body afterwards.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"

namespace parlix::http {

// Codes are stable.
enum class FailureKind {
  timeout,            // the connect time-out or the request's limit, before any status arrived
  network,            // name resolution, connect, TLS, or the connection broke before any status
  cancelled,          // the caller's stop token or body callback
  unauthorized,       // 401, 403
  not_found,          // 404
  too_large,          // 413
  rate_limited,       // 429
  bad_request,        // 400
  client_error,       // any other 4xx
  server_busy,        // 5xx
  unexpected_status,  // any other status that is not a success (1xx, 3xx, ...)
  bad_reply,          // a success reply whose body could not be read (set by the body's reader)
  other,              // unusable URL, a body that could not be sent, a success reply cut off
};
std::string_view code(FailureKind kind);

struct Failure {
  FailureKind kind = FailureKind::other;
  int status = 0;         // the status once its line had arrived, else 0
  std::string message{};  // the transport's text; empty when a complete reply carried the status
  std::string body{};     // the reply's body as far as it arrived (status kinds only)

  // "<code>: <message>", the text of a failure without a status ("timeout: ...").
  std::string with_code() const;
  // "network: <message>": how the account service's and cloud storage's callers word a failure
  // before any status, a time-out included.
  std::string as_network() const;
};

// The kind a status stands for when it came back as a failure.
FailureKind status_kind(int status);
// A failed transfer: its status decides when a non-success status line had arrived.
Failure failure_of(TransportError error);
// A complete reply with a non-success status.
Failure failure_of(Response response);
// The failure of a request's result; nullopt for a success reply.
std::optional<Failure> failure_of(const std::expected<Response, TransportError>& result);

// Worth trying again later: timeout, network, rate_limited, server_busy.
bool is_transient(FailureKind kind);

}  // namespace parlix::http

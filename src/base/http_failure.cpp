/*
 * Sorts the outcome of one HTTP exchange, a transport error or a complete reply, into a Failure
 * whose kind callers can branch on. The overload taking the expected result splits on the outcome
 * and copies the part it needs into one of the by-value overloads, which move the texts out of
 * their copy. Both classify a status through status_kind, which has no kind for success, so
 * success has to be ruled out first.
 */
#include "base/http_failure.h"

#include <fmt/format.h>

namespace parlix::http {

std::string_view code(FailureKind kind) {
  switch (kind) {
    case FailureKind::timeout: return "timeout";
    case FailureKind::network: return "network";
    case FailureKind::cancelled: return "cancelled";
    case FailureKind::unauthorized: return "unauthorized";
    case FailureKind::not_found: return "not_found";
    case FailureKind::too_large: return "too_large";
    case FailureKind::rate_limited: return "rate_limited";
    case FailureKind::bad_request: return "bad_request";
    case FailureKind::client_error: return "client_error";
    case FailureKind::server_busy: return "server_busy";
    case FailureKind::unexpected_status: return "unexpected_status";
    case FailureKind::bad_reply: return "bad_reply";
    case FailureKind::other: return "other";
  }
  return "other";
}

FailureKind status_kind(int status) {
  switch (status) {
    case 400: return FailureKind::bad_request;
    case 401:
    case 403: return FailureKind::unauthorized;
    case 404: return FailureKind::not_found;
    case 413: return FailureKind::too_large;
    case 429: return FailureKind::rate_limited;
    default: break;
  }
  // The codes with a kind of their own have already returned: 418 ends as client_error, 503 as
  // server_busy, 302 or 600 as unexpected_status.
  if (status >= 400 && status <= 499) return FailureKind::client_error;
  if (status >= 500 && status <= 599) return FailureKind::server_busy;
  return FailureKind::unexpected_status;
}

Failure failure_of(TransportError error) {
  // A success status (or an interim one) says nothing about why the body broke off.
  if (error.status >= 300 && error.kind != TransportKind::cancelled) {
    return Failure{status_kind(error.status), error.status, std::move(error.message), std::move(error.body)};
  }
  FailureKind kind = FailureKind::other;
  switch (error.kind) {
    case TransportKind::timeout: kind = FailureKind::timeout; break;
    case TransportKind::connect:
    case TransportKind::send: kind = FailureKind::network; break;
    case TransportKind::cancelled: kind = FailureKind::cancelled; break;
    case TransportKind::other: break;
  }
  // Status 0 and an empty body even if a 200 had arrived, so a partial success body is dropped
  // here.
  return Failure{kind, 0, std::move(error.message), {}};
}

Failure failure_of(Response response) {
  return Failure{status_kind(response.status), response.status, {}, std::move(response.body)};
}

std::optional<Failure> failure_of(const std::expected<Response, TransportError>& result) {
  if (!result) return failure_of(result.error());
  if (result->is_success()) return std::nullopt;
  return failure_of(*result);
}

std::string Failure::with_code() const { return fmt::format("{}: {}", code(kind), message); }

std::string Failure::as_network() const { return "network: " + message; }

bool is_transient(FailureKind kind) {
  switch (kind) {
    case FailureKind::timeout:
    case FailureKind::network:
    case FailureKind::rate_limited:
    case FailureKind::server_busy: return true;
    // A kind added later counts as final until it is listed above.
    default: return false;
  }
}

}  // namespace parlix::http

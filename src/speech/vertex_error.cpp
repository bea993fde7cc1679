/*
 * Gives failures a common vocabulary and guards the values that go into request URLs. HTTP failure
 * kinds are narrowed to VertexErrorKind, whose codes also prefix the printable message. Both
 * Vertex calls run check_target before anything is sent, so the URL builder can insert region,
 * project and model without escaping them.
 */
#include "speech/vertex_error.h"

#include <algorithm>

#include "base/text.h"

namespace parlix::vertex {

std::string_view code(VertexErrorKind kind) {
  switch (kind) {
    case VertexErrorKind::auth: return "auth";
    case VertexErrorKind::not_found: return "not_found";
    case VertexErrorKind::unauthorized: return "unauthorized";
    case VertexErrorKind::rate_limited: return "rate_limited";
    case VertexErrorKind::server_busy: return "server_busy";
    case VertexErrorKind::network: return "network";
    case VertexErrorKind::timeout: return "timeout";
    case VertexErrorKind::file_too_large: return "file_too_large";
    case VertexErrorKind::bad_request: return "bad_request";
    case VertexErrorKind::parse: return "parse";
    case VertexErrorKind::other: return "other";
    case VertexErrorKind::config: return "config";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind lacks a code.
  return "other";
}

VertexErrorKind failure_kind(http::FailureKind kind) {
  using F = http::FailureKind;
  switch (kind) {
    case F::timeout: return VertexErrorKind::timeout;
    case F::network: return VertexErrorKind::network;
    case F::unauthorized: return VertexErrorKind::unauthorized;
    case F::not_found: return VertexErrorKind::not_found;
    case F::rate_limited: return VertexErrorKind::rate_limited;
    case F::bad_request: return VertexErrorKind::bad_request;
    case F::server_busy: return VertexErrorKind::server_busy;
    case F::bad_reply: return VertexErrorKind::parse;
    // These have no counterpart here and are listed rather than defaulted, so that a new HTTP kind
    // shows up as a warning.
    case F::too_large:
    case F::client_error:
    case F::unexpected_status:
    case F::cancelled:
    case F::other: break;
  }
  return VertexErrorKind::other;
}

std::string VertexError::to_string() const {
  std::string out(code());
  out += ": ";
  out += message;
  return out;
}

VertexConfig VertexConfig::relay(std::string project_id, std::string region, std::string model,
                                 std::string relay_base_url, std::string relay_token) {
  while (!relay_base_url.empty() && relay_base_url.back() == '/') relay_base_url.pop_back();
  // Both optional fields are set together: the token selects the headers and the base URL selects
  // the address. The base was trimmed because request_url continues it with "/v1/".
  return VertexConfig{std::move(project_id), std::move(region), std::move(model), std::move(relay_token),
                      std::move(relay_base_url)};
}

namespace {

// Plain ASCII ranges are used because the standard character functions depend on the locale and
// are undefined for negative char values.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

bool valid_region(std::string_view s) {
  // "europe-west4" and "global" pass; "EU" fails on its capitals and "a/b" on the slash, which
  // would add a path segment.
  return !s.empty() && s.size() <= 63 &&
         std::ranges::all_of(s, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

bool valid_project(std::string_view s) {
  // The length test must stay first, since front() and back() are undefined on an empty view.
  // "proj-1" just passes with six characters; "1proj-a" and "project-" fail on their first and
  // last ones.
  return s.size() >= 6 && s.size() <= 30 && is_lower(s.front()) && s.back() != '-' &&
         std::ranges::all_of(s, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

bool valid_model(std::string_view s) {
  // Dots are allowed for names such as "gemini-3.1-pro-preview", but not in front, so ".." is
  // refused.
  return !s.empty() && s.size() <= 128 && (is_letter(s.front()) || is_digit(s.front())) &&
         std::ranges::all_of(s, [](char c) { return is_letter(c) || is_digit(c) || c == '.' || c == '-' || c == '_'; });
}

VertexError bad_value(std::string_view what, std::string_view value) {
  return VertexError{VertexErrorKind::config, "invalid Vertex " + std::string(what) + ": " + text::debug_quoted(value)};
}

}  // namespace

std::expected<void, VertexError> check_target(const VertexConfig& config) {
  // Checking stops at the first bad value, so with several wrong the message names the region
  // before the project and the model.
  if (!valid_region(config.region)) return std::unexpected(bad_value("region", config.region));
  if (!valid_project(config.project_id)) return std::unexpected(bad_value("project id", config.project_id));
  if (!valid_model(config.model)) return std::unexpected(bad_value("model", config.model));
  return {};
}

}  // namespace parlix::vertex

/*
 * Formats the status and body of an HTTP reply for failure messages.
 */
#include "speech/reply_text.h"

#include <fmt/format.h>

#include "base/http_status.h"
#include "base/redact.h"
#include "base/text.h"

namespace parlix::reply_text {

std::string status_with_reason(int status) {
  const std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::string cut_body(std::string_view body, std::size_t max_bytes) {
  // Redacts before cutting, as a cut could leave half a secret that no longer matches.
  return std::string(text::truncate_bytes(redact::secrets(text::from_utf8_lossy(body)), max_bytes));
}

}  // namespace parlix::reply_text

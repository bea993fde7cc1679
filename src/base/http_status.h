#pragma once
#include <string>
#include <string_view>

namespace parlix::http {

// The standard reason phrase of an HTTP status code ("Too Many Requests"), empty when the
// code has none.
std::string_view reason_phrase(int status);

// The status as failure texts show it: "429 Too Many Requests", or "599 <unknown status code>"
// for a code without a standard phrase.
std::string status_text(int status);

}  // namespace parlix::http

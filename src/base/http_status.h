#pragma once
#include <string_view>

namespace parlix::http {

// The standard reason phrase of an HTTP status code ("Too Many Requests"), empty when the
// code has none.
std::string_view reason_phrase(int status);

}  // namespace parlix::http

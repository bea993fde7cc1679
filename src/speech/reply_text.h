#pragma once
// Pieces of failure messages about HTTP replies.
#include <cstddef>
#include <string>
#include <string_view>

namespace parlix::reply_text {

// "404 Not Found"; the bare number when the code has no standard phrase.
std::string status_with_reason(int status);

// The body as text (invalid UTF-8 replaced, secrets removed), cut to at most max_bytes without
// splitting a character.
std::string cut_body(std::string_view body, std::size_t max_bytes);

}  // namespace parlix::reply_text

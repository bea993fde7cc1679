#pragma once
// Lower-casing and UTF-8 checks for the session library, fast enough to run over every transcript on each
// keystroke of the search box. Full Unicode lower-casing, independent of the locale: one
// character at a time, with the two context and length exceptions of the Unicode data
// ("İ" becomes "i" and a combining dot; a capital sigma not followed by a letter is final).
#include <string>
#include <string_view>

namespace parlix::sessions {

// Appends the lower-cased text to out (cleared first). Returns false when the text is not
// valid UTF-8; out then holds the lossy decoding lower-cased.
bool lower_into(std::string_view text, std::string& out);

std::string lower(std::string_view text);

// Whether the lower-cased text holds needle (lower-cased already) and the text is UTF-8, as
// lower_into and a find would answer; scratch is its working room.
bool lowered_contains(std::string_view text, std::string_view needle, std::string& scratch);

// The same answer as text::is_valid_utf8, skipping ASCII eight bytes at a time.
bool is_utf8(std::string_view text);

}  // namespace parlix::sessions

#pragma once
// Lower-casing for the session search, fast enough to run over every transcript on each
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

}  // namespace parlix::sessions

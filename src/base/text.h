#pragma once
// UTF-8 and text helpers shared by the modules that read files, parse replies and build messages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// The longest prefix of at most max_bytes bytes that does not split a character.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// The most of a received value an error text quotes: a valid id fits whole, and a value of any
// size never makes an error text of that size.
inline constexpr std::size_t kMaxExcerptBytes = 256;

// The text, or its first kMaxExcerptBytes bytes (whole characters) and "…" when it is longer.
std::string excerpt(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_unicode_whitespace(char32_t c);

// C0 and C1 controls, DEL, and the bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069), which let a name display as another.
bool is_control(char32_t c);

// Full Unicode lower-casing (GLib); invalid UTF-8 is decoded lossily first.
std::string to_lower(std::string_view text);
// A-Z to a-z and every other byte as it is: for protocol names and key names, which are ASCII.
std::string ascii_lower(std::string_view text);

// The first `count` characters of the text (all of it when shorter); an invalid byte counts as
// one character.
std::string first_chars(std::string_view text, std::size_t count);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~, with upper-case hex digits.
std::string percent_encode(std::string_view text);
// Reads every "%XX" escape (either case of hex digit); a "%" not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view text);
// The value of a hex digit, or -1.
int hex_digit(char c);

// The text in double quotes with quotes, backslashes and control characters escaped,
// for log lines that must show exactly what was received.
std::string debug_quoted(std::string_view text);

// The lines of a text: they end at "\n", and a "\r" before it is dropped. A text ending in "\n"
// has an empty last line; an empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Decimal digits with an optional leading "+"; none when empty, anything else, or above max.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// Decodes the character starting at text[pos]; returns its length in bytes (1 for an
// invalid byte, whose value is then U+FFFD).
std::size_t decode_char(std::string_view text, std::size_t pos, char32_t& out);
void append_utf8(std::string& out, char32_t c);

}  // namespace parlix::text

#pragma once
// Unicode character classes for the text normalisers.
namespace parlix::text {

// A letter (any general category L*) or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

}  // namespace parlix::text

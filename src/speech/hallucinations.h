#pragma once
// Recognises the stock phrases speech-to-text models return for silence (thanks for watching,
// subscribe requests, subtitle credits) and turns such a transcript into the empty text.
#include <span>
#include <string>
#include <string_view>

namespace parlix::hallucinations {

struct PhraseList {
  std::string_view language;                  // "nl", "en", ...
  std::span<const std::string_view> phrases;  // already normalised
};

// The phrase lists in the order they are checked.
std::span<const PhraseList> phrase_lists();

// Lower-cased, accents folded, every character that is neither letter nor digit a blank,
// words joined by single blanks.
std::string normalize(std::string_view text);

// The empty text when text is nothing but one known phrase (or that phrase repeated) of the
// lists for language ("auto" or empty: all lists; else every list whose code prefixes it),
// else text unchanged.
std::string strip_hallucination(std::string_view text, std::string_view language);

}  // namespace parlix::hallucinations

/*
 * Maps a language code to its enumerator by exact, case-sensitive comparison, so "EN" and "en-US"
 * give nullopt.
 */
#include "base/languages.h"

namespace parlix::languages {

std::optional<Language> from_code(std::string_view code) {
  if (code == "nl") return Language::nl;
  if (code == "en") return Language::en;
  if (code == "de") return Language::de;
  if (code == "fr") return Language::fr;
  if (code == "es") return Language::es;
  return std::nullopt;
}

}  // namespace parlix::languages

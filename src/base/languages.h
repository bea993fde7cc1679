#pragma once
// The five languages the app writes its own texts in, and the one way to pick a text by a
// language setting's code.
#include <optional>
#include <string_view>

namespace parlix::languages {

enum class Language { nl, en, de, fr, es };

// The language of an exact code ("nl", "en", "de", "fr", "es"); none for any other.
std::optional<Language> from_code(std::string_view code);

// One value for each language. Where a language has no text of its own, its member names the
// one it gets, so every fallback is written where the texts are.
template <class T>
struct Texts {
  T nl;
  T en;
  T de;
  T fr;
  T es;

  const T& of(Language language) const {
    switch (language) {
      case Language::nl: return nl;
      case Language::de: return de;
      case Language::fr: return fr;
      case Language::es: return es;
      case Language::en: break;
    }
    return en;
  }

  // The value for `code`; the one of `otherwise` for a code outside the five.
  const T& pick(std::string_view code, Language otherwise = Language::en) const {
    return of(from_code(code).value_or(otherwise));
  }
};

}  // namespace parlix::languages

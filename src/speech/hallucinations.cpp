/*
 * Drops a transcript that consists of nothing but a stock phrase such as a viewer thank-you or a
 * subtitle credit. strip_hallucination brings the text into a plain form with normalize, then
 * compares it with the phrase lists of the given language, or with all lists when no language is
 * set. Phrases are compared as they are written, so the lists must already be in the form
 * normalize produces. A match empties the whole text; otherwise the original comes back unchanged.
 */
#include "speech/hallucinations.h"

#include <array>

#include "base/char_class.h"
#include "base/text.h"

namespace parlix::hallucinations {
namespace {

using namespace std::string_view_literals;

// Entries need lower case, unaccented letters, no punctuation and single blanks, or they can never
// match. The whole text has to match, so a longer credit needs its own entry beside "ondertiteld
// door".
constexpr std::array kDutch = {
    "ondertiteld door de amara org gemeenschap"sv,
    "ondertiteling door de amara org gemeenschap"sv,
    "ondertiteld door"sv,
    "ondertiteling door"sv,
    "tv gelderland"sv,
    "tv gelderland 2021"sv,
    "bedankt voor het kijken"sv,
    "tot de volgende keer"sv,
    "abonneer je op het kanaal"sv,
    "abonneer je"sv,
};
constexpr std::array kEnglish = {
    "thank you for watching"sv,
    "thanks for watching"sv,
    "thank you for watching this video"sv,
    "please subscribe"sv,
    "please subscribe to my channel"sv,
    "dont forget to subscribe"sv,
    "subtitles by the amara org community"sv,
    "thank you very much"sv,
};
// Accents are already folded: "Dziękuję za uwagę!" is compared as "dziekuje za uwage".
constexpr std::array kPolish = {
    "dziekuje za uwage"sv,
    "dziekuje za obejrzenie"sv,
    "dziekuje za ogladanie"sv,
    "napisy stworzone przez spolecznosc amara org"sv,
    "napisy wykonane przez spolecznosc amara org"sv,
    "zapraszam do subskrypcji"sv,
};
constexpr std::array kGerman = {
    "vielen dank furs zuschauen"sv,         "danke furs zuschauen"sv,
    "untertitel von stephanie geiges"sv,    "untertitelung im auftrag des zdf"sv,
    "untertitel der amara org community"sv, "abonniert den kanal"sv,
};
// Hyphens and apostrophes turn into blanks, so "Abonnez-vous" is found as "abonnez vous".
constexpr std::array kFrench = {
    "sous titres realises par la communaute d amara org"sv,
    "merci davoir regarde cette video"sv,
    "merci davoir regarde"sv,
    "noubliez pas de vous abonner"sv,
    "abonnez vous"sv,
};
constexpr std::array kSpanish = {
    "subtitulos realizados por la comunidad de amara org"sv,
    "gracias por ver el video"sv,
    "gracias por ver este video"sv,
    "no olvides suscribirte"sv,
    "suscribete al canal"sv,
};

// The codes must be lower case, since strip_hallucination tests them as prefixes of a lower-cased
// language.
constexpr std::array kLists = {
    PhraseList{"nl", kDutch},  PhraseList{"en", kEnglish}, PhraseList{"pl", kPolish},
    PhraseList{"de", kGerman}, PhraseList{"fr", kFrench},  PhraseList{"es", kSpanish},
};

// The folding of accented letters after lower-casing; nullptr keeps the character.
const char* fold(char32_t c) {
  // Capitals need no cases because normalize lower-cases first. ß is the one letter here that
  // becomes two.
  switch (c) {
    case U'ß': return "ss";
    case U'à':
    case U'á':
    case U'â':
    case U'ã':
    case U'ä':
    case U'å':
    case U'ą': return "a";
    case U'ç':
    case U'ć': return "c";
    case U'è':
    case U'é':
    case U'ê':
    case U'ë':
    case U'ę': return "e";
    case U'ì':
    case U'í':
    case U'î':
    case U'ï': return "i";
    case U'ñ':
    case U'ń': return "n";
    case U'ò':
    case U'ó':
    case U'ô':
    case U'õ':
    case U'ö': return "o";
    case U'ù':
    case U'ú':
    case U'û':
    case U'ü': return "u";
    case U'ł': return "l";
    case U'ś': return "s";
    case U'ź':
    case U'ż': return "z";
    default: return nullptr;
  }
}

// The phrase alone, or the phrase repeated with single blanks between the copies.
bool is_phrase_or_repeats(std::string_view normalized, std::string_view phrase) {
  if (normalized == phrase) return true;
  // The added blank makes a copy end at a word boundary. With "abonneer je", the text "abonneer je
  // abonneer je" loses its first copy and leaves an exact match; "abonneer je nu" leaves "nu" and
  // is kept.
  const std::string r = std::string(phrase) + ' ';
  std::string_view rest = normalized;
  while (rest.size() >= r.size() && rest.starts_with(r)) rest.remove_prefix(r.size());
  return rest == phrase;
}

}  // namespace

std::span<const PhraseList> phrase_lists() { return kLists; }

std::string normalize(std::string_view input) {
  const std::string lowered = text::to_lower(input);
  std::string out;
  // A separator is only noted and written when the next word character comes. Runs thus shrink to
  // one blank, and none appears at either end: " Thanks,  for watching! " becomes "thanks for
  // watching".
  bool pending_blank = false;
  auto put_word_char = [&](std::string_view s) {
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    out += s;
  };
  for (std::size_t pos = 0; pos < lowered.size();) {
    char32_t c = 0;
    const std::size_t len = text::decode_char(lowered, pos, c);
    if (const char* folded = fold(c)) {
      put_word_char(folded);
    } else if (text::is_alphanumeric(c)) {
      put_word_char(std::string_view(lowered).substr(pos, len));
    } else {
      pending_blank = true;
    }
    // Advances by the source character's length, which can differ from that of its folding: é
    // takes two bytes, "e" one.
    pos += len;
  }
  return out;
}

std::string strip_hallucination(std::string_view text, std::string_view language) {
  const std::string normalized = normalize(text);
  // Text made of punctuation or blanks alone also comes back empty.
  if (normalized.empty()) return {};
  const std::string code = text::to_lower(language);
  const bool all = code.empty() || code == "auto";
  for (const auto& list : kLists) {
    // The prefix test lets a regional code such as "nl-NL" use the "nl" list. A language without a
    // list, such as "ja", skips them all and keeps its text.
    if (!all && !code.starts_with(list.language)) continue;
    for (const auto phrase : list.phrases) {
      if (!phrase.empty() && is_phrase_or_repeats(normalized, phrase)) return {};
    }
  }
  return std::string(text);
}

}  // namespace parlix::hallucinations

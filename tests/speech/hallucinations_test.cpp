/*
 * Checks that a transcript made up entirely of known filler phrases is replaced by an empty string
 * while other text comes back unchanged. The first test runs text and language pairs through
 * strip_hallucination; the second checks the normal form that the comparison relies on.
 */
#include "speech/hallucinations.h"

#include <gtest/gtest.h>

namespace parlix::hallucinations {
namespace {

// Whole repetitions of a phrase count, but a cut-off repetition or extra words save the text. The
// apostrophe in "Don't" splits the word, so it misses the phrase that "Dont" matches. EN and en-GB
// act as en, and text without letters or digits is dropped even for it.
TEST(Hallucinations, PhraseTable) {
  struct Case {
    std::string text, language;
    bool phantom;
  } cases[] = {
      {"Thank you for watching!", "en", true},
      {"Thank you for watching. Thank you for watching.", "en", true},
      {"Thank you for watching. Thank you for", "en", false},
      {"Thank you for watching the demo", "en", false},
      {"Vielen Dank fürs Zuschauen!", "de", true},
      {"Don't forget to subscribe", "en", false},
      {"Dont forget to subscribe", "en", true},
      {"N'oubliez pas de vous abonner", "fr", false},
      {"ABONNEZ-VOUS", "fr", true},
      {"Thank you for watching", "nl", false},
      {"Thank you for watching", "auto", true},
      {"Thank you for watching", "", true},
      {"Thank you for watching", "EN", true},
      {"Thank you for watching", "en-GB", true},
      {"Thank you for watching", "it", false},
      {"...", "it", true},
      {"   ", "en", true},
      {"", "nl", true},
      {"THANK YOU VERY MUCH!!!", "en", true},
      {"thank you very much", "auto", true},
      {"Dziękuję za uwagę", "pl", true},
      {"Ondertiteld door de Amara.org gemeenschap", "nl", true},
      {"Sous-titres réalisés par la communauté d'Amara.org", "fr", true},
      {"Suscríbete al canal", "es", true},
      {"TV Gelderland 2021", "nl", true},
      {"Tot de volgende keer, tot de volgende keer, tot de volgende keer", "nl", true},
      {"Goedemorgen allemaal", "auto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.language);
    const std::string got = strip_hallucination(c.text, c.language);
    EXPECT_EQ(got, c.phantom ? "" : c.text);
  }
}

TEST(Hallucinations, NormalizeFoldsAndSplits) {
  // Accents are folded and ß becomes ss, while punctuation and runs of spaces shrink to one space.
  // Letters such as æ stay as they are.
  EXPECT_EQ(normalize("  Größe: Ça-va?  ŁÓDŹ 42 "), "grosse ca va lodz 42");
  EXPECT_EQ(normalize("æ ø ÿ"), "æ ø ÿ");
  for (const auto& list : phrase_lists())
    for (const auto phrase : list.phrases) {
      SCOPED_TRACE(phrase);
      // Normalised text could never equal a phrase that is not in normal form itself, so a new
      // entry must be added already folded.
      EXPECT_EQ(normalize(phrase), phrase);
    }
}

}  // namespace
}  // namespace parlix::hallucinations

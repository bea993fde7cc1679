/*
 * Builds one prompt from a checklist and a transcript, asks the chat endpoint once and turns the
 * comma-separated answer into one flag per item. check_goals runs the sequence: goal_prompts
 * numbers the items, post_chat sends them, and map_answer walks the answer and the same item list
 * side by side. The model's answer carries no item identity, only position, so the prompt and the
 * mapping must skip the same items. Both use is_blank for that; changing the test in one place
 * alone would shift answers onto the wrong items.
 */
#include "speech/checklists.h"

#include <glib.h>

#include <fmt/format.h>

#include "base/languages.h"
#include "base/text.h"
#include "base/try.h"

namespace parlix::checklists {
namespace {

struct LanguagePrompts {
  std::string_view system;
  // The argument types match what goal_prompts passes, two lvalues, so the placeholders are
  // checked at compile time. Every text must take the item list first and the transcript second,
  // as the placeholders are filled by position.
  fmt::format_string<std::string&, std::string_view&> user;
};

constexpr LanguagePrompts kEnglish{
    "You are a checklist evaluator. You check whether topics from a checklist have been mentioned or "
    "discussed in a conversation transcript. A topic counts as covered if it was mentioned, discussed, or "
    "addressed in any way \u2014 even briefly or indirectly. Respond ONLY with YES or NO for each item, "
    "separated by commas. Nothing else.",
    "Checklist items:\n{}\n\nTranscript:\n{}\n\nFor each checklist item, was this topic mentioned or "
    "discussed in the transcript? Answer YES or NO for each, comma-separated:"};

constexpr LanguagePrompts kFrench{
    "Tu es un \u00e9valuateur de checklist. Tu v\u00e9rifies si les sujets d'une checklist ont \u00e9t\u00e9 "
    "mentionn\u00e9s ou discut\u00e9s dans une transcription de conversation. Un sujet compte comme trait\u00e9 "
    "s'il a \u00e9t\u00e9 mentionn\u00e9, discut\u00e9 ou abord\u00e9 de quelque mani\u00e8re que ce soit \u2014 "
    "m\u00eame bri\u00e8vement ou indirectement. R\u00e9ponds UNIQUEMENT par OUI ou NON pour chaque point, "
    "s\u00e9par\u00e9s par des virgules. Rien d'autre.",
    "Points de la checklist:\n{}\n\nTranscription:\n{}\n\nChaque point de la checklist a-t-il \u00e9t\u00e9 "
    "discut\u00e9 dans la transcription? R\u00e9ponds OUI ou NON pour chaque point, s\u00e9par\u00e9s par des "
    "virgules:"};

constexpr LanguagePrompts kGerman{
    "Du bist ein Checklisten-Bewerter. Du pr\u00fcfst, ob Themen aus einer Checkliste in einem "
    "Gespr\u00e4chstranskript besprochen wurden. Ein Thema gilt als besprochen, wenn es in irgendeiner Weise "
    "erw\u00e4hnt, behandelt oder angesprochen wurde \u2014 auch kurz oder indirekt. Antworte NUR mit JA oder "
    "NEIN pro Punkt, durch Kommas getrennt. Nichts anderes.",
    "Checklisten-Punkte:\n{}\n\nTranskript:\n{}\n\nWurde jeder Checklisten-Punkt im Transkript besprochen? "
    "Antworte JA oder NEIN pro Punkt, durch Kommas getrennt:"};

constexpr LanguagePrompts kDutch{
    "Je bent een strikte checklist-beoordelaar. Je krijgt een lijst met gespreksonderwerpen en een "
    "transcriptie. Per onderwerp antwoord je JA als het onderwerp op ENIGE manier is genoemd, behandeld, "
    "aangestipt of besproken in de transcriptie \u2014 ook kort, indirect, of met andere woorden. Antwoord NEE "
    "als het onderwerp helemaal niet voorkomt. Antwoord ALLEEN met JA of NEE per item, gescheiden door "
    "komma's. Geen uitleg.",
    "Onderwerpen om te controleren:\n{}\n\nTranscriptie van het gesprek:\n{}\n\nAntwoord per onderwerp JA of "
    "NEE (komma-gescheiden):"};

// Spanish shares the English prompts. The table holds pointers to the constants above, so the
// returned reference stays valid for the whole run.
const LanguagePrompts& prompts_for(std::string_view language) {
  static constexpr languages::Texts<const LanguagePrompts*> kPrompts{
      .nl = &kDutch, .en = &kEnglish, .de = &kGerman, .fr = &kFrench, .es = &kEnglish};
  return *kPrompts.pick(language);
}

bool is_blank(std::string_view item) { return text::trim(item).empty(); }

std::string to_upper(std::string_view s) {
  // g_utf8_strup needs valid UTF-8, and a model's answer may not be, so bad input is converted
  // first. The string it returns is allocated by GLib and must be released with g_free.
  const std::string valid = text::is_valid_utf8(s) ? std::string(s) : text::from_utf8_lossy(s);
  gchar* upper = g_utf8_strup(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(upper);
  g_free(upper);
  return out;
}

}  // namespace

bool has_counted_items(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (!is_blank(item)) return true;
  }
  return false;
}

GoalPrompts goal_prompts(const std::vector<std::string>& items, std::string_view transcript,
                         std::string_view language) {
  std::string list;
  std::size_t number = 0;
  for (const auto& item : items) {
    if (is_blank(item)) continue;
    if (number > 0) list += '\n';
    // The number grows only for items that are listed: "Budget", " ", "Date" become "1. Budget"
    // and "2. Date", without a gap.
    list += fmt::format("{}. {}", ++number, item);
  }
  const LanguagePrompts& p = prompts_for(language);
  // Items and transcript go in as arguments, not as part of the format text, so braces in them are
  // kept literally.
  return GoalPrompts{std::string(p.system), fmt::format(p.user, list, transcript)};
}

bool says_yes(std::string_view part) {
  const std::string up = to_upper(text::trim(part));
  if (up == "1" || up == "TRUE") return true;
  // A prefix match accepts trailing text such as "Yes." or "ja!", while "1" and "TRUE" above must
  // match exactly, so "10" is not a yes. The affirmative word each prompt asks for must begin with
  // one of these; the negatives NO, NON, NEIN and NEE do not.
  for (const std::string_view prefix : {"YES", "JA", "OUI", "SI"}) {
    if (up.starts_with(prefix)) return true;
  }
  return false;
}

// With the items "a", "", "b" and the answer "NO, YES", the first part sets item 0 to false, the
// blank item 1 is skipped and the second part sets item 2, giving false, false, true.
std::vector<bool> map_answer(std::string_view answer, const std::vector<std::string>& items) {
  std::vector<bool> covered(items.size(), false);
  std::size_t next = 0;
  std::size_t start = 0;
  // start may equal the size: that is the empty part of an empty answer or after a trailing comma,
  // and it counts as no. After the last part start becomes size + 1, which ends the loop before
  // substr could throw.
  while (start <= answer.size()) {
    const std::size_t comma = std::min(answer.find(',', start), answer.size());
    const std::string_view part = answer.substr(start, comma - start);
    while (next < items.size() && is_blank(items[next])) ++next;
    if (next == items.size()) break;
    covered[next++] = says_yes(part);
    start = comma + 1;
  }
  return covered;
}

std::expected<GoalCheck, transcription::ChatError> check_goals(const transcription::VendorConfig& config,
                                                               const std::vector<std::string>& items,
                                                               std::string_view transcript, std::string_view language,
                                                               std::stop_token stop) {
  // The result still has one entry per item, so callers can index it by item even when no request
  // was made.
  if (!has_counted_items(items)) return GoalCheck{std::vector<bool>(items.size(), false), {}};
  const GoalPrompts prompts = goal_prompts(items, transcript, language);
  // Calls the body builder directly because run_llm_raw fixes the temperature at 0.2; the integer
  // 0 is sent as 0.
  const auto body = transcription::chat_request_body(config.model, prompts.system, prompts.user, kGoalMaxTokens, 0);
  auto reply = TRY(transcription::post_chat(config, body, stop));
  // Members in a braced list are initialised left to right, so map_answer has finished reading
  // reply.text before it is moved from. Swapping the members of GoalCheck would break this.
  return GoalCheck{map_answer(reply.text, items), std::move(reply.text)};
}

}  // namespace parlix::checklists

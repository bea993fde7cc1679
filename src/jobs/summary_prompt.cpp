/*
 * Builds the instruction text for the model and takes its reply apart again. words_for supplies
 * the headings and hints of one language, which build_prompt sets into an English frame.
 * parse_summary_response walks the reply line by line, remembers the current section and passes
 * list lines through strip_bullet. It needs no language argument, because section_of knows the
 * headings of all five languages. A heading changed in words_for must change in section_of too, or
 * its section is no longer recognised.
 */
#include "jobs/summary_prompt.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "base/languages.h"
#include "base/text.h"
#include "jobs/summary_records.h"

namespace parlix::summaries {
namespace {

// The tables below fill these members by position, and all have the same type, so a swapped pair
// would compile without complaint.
struct PromptWords {
  std::string_view language_name, overview_heading, overview_hint, decisions_heading, decisions_hint, actions_heading,
      actions_hint, extra_header;
};

// The tables are function-local statics holding views of string literals, so the returned
// reference, and the view extra_context_header takes from it, outlive the call.
const PromptWords& words_for(std::string_view language) {
  static const PromptWords nl{"Nederlandse",
                              "OVERZICHT",
                              "een korte alinea (3-5 zinnen)",
                              "BESLUITEN",
                              "bullet per genomen besluit (of leeg als geen)",
                              "ACTIEPUNTEN",
                              "bullet per actiepunt met waar mogelijk 'wie doet wat' (of leeg)",
                              "Extra aandachtspunt van de gebruiker"};
  static const PromptWords de{"deutsche",
                              "ÜBERSICHT",
                              "ein kurzer Absatz (3-5 Sätze)",
                              "ENTSCHEIDUNGEN",
                              "Bullet pro Entscheidung (leer wenn keine)",
                              "AKTIONEN",
                              "Bullet pro Aktion, wenn möglich mit 'wer macht was'",
                              "Zusätzliche Anweisung des Benutzers"};
  static const PromptWords fr{"française",
                              "APERÇU",
                              "court paragraphe (3-5 phrases)",
                              "DÉCISIONS",
                              "puce par décision (vide si aucune)",
                              "ACTIONS",
                              "puce par action, idéalement 'qui fait quoi'",
                              "Consigne supplémentaire de l'utilisateur"};
  static const PromptWords es{"española",
                              "RESUMEN",
                              "párrafo corto (3-5 oraciones)",
                              "DECISIONES",
                              "bullet por decisión (vacío si ninguna)",
                              "ACCIONES",
                              "bullet por acción, idealmente 'quién hace qué'",
                              "Instrucción adicional del usuario"};
  static const PromptWords en{"English",
                              "OVERVIEW",
                              "a short paragraph (3-5 sentences)",
                              "DECISIONS",
                              "one bullet per decision made (empty if none)",
                              "ACTIONS",
                              "one bullet per action item, ideally 'who does what'",
                              "Additional focus requested by the user"};
  // Designated initialisers must follow the order in which Texts declares its members.
  static const languages::Texts<const PromptWords*> words{.nl = &nl, .en = &en, .de = &de, .fr = &fr, .es = &es};
  return *words.pick(language);
}

// none is the state before the first heading; parse_summary_response adds text found there to the
// overview.
enum class Section { none, overview, decisions, actions };

// Expects a word already in upper case and without its colon, and compares it whole: a sentence
// that merely begins with "ACTIONS" is not a heading.
Section section_of(std::string_view word) {
  static constexpr std::array<std::string_view, 5> overview{"OVERVIEW", "RESUMEN", "APERÇU", "ÜBERSICHT", "OVERZICHT"};
  static constexpr std::array<std::string_view, 5> decisions{"DECISIONS", "DECISIONES", "DÉCISIONS", "ENTSCHEIDUNGEN",
                                                             "BESLUITEN"};
  // Four entries cover five languages because English and French share "ACTIONS".
  static constexpr std::array<std::string_view, 4> actions{"ACTIONS", "ACCIONES", "AKTIONEN", "ACTIEPUNTEN"};
  for (auto w : overview) {
    if (w == word) return Section::overview;
  }
  for (auto w : decisions) {
    if (w == word) return Section::decisions;
  }
  for (auto w : actions) {
    if (w == word) return Section::actions;
  }
  return Section::none;
}

// Upper case for ASCII and the accented capitals the headings use (é -> É, ç -> Ç, ü -> Ü).
std::string upper(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // These letters take two bytes in UTF-8, and both are handled here: é is C3 A9, and A9 - 20 =
    // 89 gives C3 89, which is É. A second byte outside the range is copied unchanged.
    if (c == 0xC3 && i + 1 < line.size()) {
      const unsigned char next = static_cast<unsigned char>(line[i + 1]);
      out += static_cast<char>(c);
      // Latin-1 lower-case letters U+00E0..U+00FE (except ÷) map 0x20 lower.
      out += static_cast<char>(next >= 0xA0 && next <= 0xBE && next != 0xB7 ? next - 0x20 : next);
      ++i;
      continue;
    }
    out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// The prefix must be given in lower case, since only the line is converted.
bool starts_with_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

// Strips every quote at either end, not just one pair, and returns a view into the argument's
// text.
std::string_view trim_quotes(std::string_view v) {
  v = text::trim(v);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return text::trim(v);
}

}  // namespace

// The section headings vary by language, but the TITLE label stays the same in all of them,
// because parse_summary_response looks for "title:" alone.
std::string build_prompt(std::string_view language) {
  const PromptWords& w = words_for(language);
  return fmt::format(
      "You are a precise meeting-notes assistant. Given a transcript of a conversation, produce a concise summary in "
      "the {0} language (matching the transcript). Respond using EXACTLY this format, with literal section headers on "
      "their own lines.\n"
      "Start with a single line `TITLE: <a short 3-6 word title in {0}>`, then:\n"
      "{1}\n{2}\n\n{3}\n{4}\n\n{5}\n{6}\n"
      "Use '- ' for bullets. No other commentary, no preamble, no closing remarks.\n"
      "If a section has no content, leave it empty (headers still present).",
      w.language_name, w.overview_heading, w.overview_hint, w.decisions_heading, w.decisions_hint, w.actions_heading,
      w.actions_hint);
}

std::string_view extra_context_header(std::string_view language) { return words_for(language).extra_header; }

// Tries the bullet signs first, then a number, and falls back to the whole trimmed line, so text
// without any marker is still kept as an item.
std::optional<std::string> strip_bullet(std::string_view line) {
  const std::string_view t = text::trim(line);
  if (t.size() > 1) {
    // Each sign includes its space, so a line such as "-5 degrees" does not lose its minus.
    for (std::string_view bullet : {std::string_view("- "), std::string_view("* "), std::string_view("• ")}) {
      if (t.starts_with(bullet)) {
        const std::string_view rest = text::trim(t.substr(bullet.size()));
        if (!rest.empty()) return std::string(rest);
      }
    }
  }
  // The text before the first ")" or "." must be digits only: "12. Call the bank" gives "Call the
  // bank", while "Call the bank. Then wait" is returned whole.
  const std::size_t mark = t.find_first_of(").");
  if (mark != std::string_view::npos) {
    bool digits = true;
    for (std::size_t i = 0; i < mark; ++i) digits = digits && std::isdigit(static_cast<unsigned char>(t[i]));
    const std::string_view rest = text::trim(t.substr(mark + 1));
    if (digits && !rest.empty()) return std::string(rest);
  }
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

ParsedSummary parse_summary_response(std::string_view reply) {
  ParsedSummary parsed;
  Section section = Section::none;
  std::string buffer;
  for (const std::string_view raw : text::split_lines(reply)) {
    const std::string_view line = text::trim(raw);

    if (line.empty()) {
      // Blank lines matter only inside the overview, where they leave a line break between
      // paragraphs; elsewhere they are ignored.
      if (section == Section::overview && !buffer.empty()) buffer += '\n';
    } else if (parsed.title.empty() && starts_with_ci(line, "title:")) {
      parsed.title = trim_quotes(line.substr(6));
    } else {
      // Trailing colons are removed for the comparison only, so "Decisions:" matches DECISIONS
      // while an item ending in a colon keeps it.
      std::string_view heading = line;
      while (!heading.empty() && heading.back() == ':') heading.remove_suffix(1);
      const Section next = section_of(upper(heading));
      if (next != Section::none) {
        // A heading may come back later in the reply; its items are then added to those already
        // collected.
        section = next;
      } else if (section == Section::decisions || section == Section::actions) {
        if (auto item = strip_bullet(line)) {
          (section == Section::decisions ? parsed.decisions : parsed.action_items).push_back(std::move(*item));
        }
      } else {
        // Wrapped lines are joined with a space. Text ahead of the first heading lands here too,
        // so it becomes the start of the overview.
        if (!buffer.empty()) buffer += ' ';
        buffer += line;
      }
    }
  }
  parsed.overview = std::string(text::trim(buffer));
  // When no section yielded anything, the whole trimmed reply becomes the overview, including a
  // title line if there was one. Only a blank reply leaves the overview empty.
  if (parsed.overview.empty() && parsed.decisions.empty() && parsed.action_items.empty()) {
    parsed.overview = std::string(text::trim(reply));
  }
  return parsed;
}

}  // namespace parlix::summaries

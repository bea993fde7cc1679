#pragma once
// The summary prompt in the user's language, and the reading of the model's reply into title,
// overview, decisions and action items (headings of every supported language are recognised).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::summaries {

struct ParsedSummary {
  std::string overview;
  std::vector<std::string> decisions;
  std::vector<std::string> action_items;
  std::string title;  // empty when the reply had none
};

// language: "nl", "de", "fr", "es" (exact); anything else is English.
std::string build_prompt(std::string_view language);
std::string_view extra_context_header(std::string_view language);

ParsedSummary parse_summary_response(std::string_view reply);
// The item text of a bullet ("- x", "* x", "• x") or numbered ("1) x", "2. x") line; the trimmed
// line itself otherwise; none for a blank line.
std::optional<std::string> strip_bullet(std::string_view line);

}  // namespace parlix::summaries

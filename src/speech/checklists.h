#pragma once
// Live checklist evaluation: a chat model is asked which checklist items a meeting has touched
// so far, and its comma-separated YES/NO answer is mapped back onto the items.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "speech/chat.h"
#include "speech/vendor_config.h"

namespace parlix::checklists {

struct GoalPrompts {
  std::string system;
  std::string user;
};

// The answer mapped onto the items, with the model's trimmed answer text (for diagnostics).
struct GoalCheck {
  std::vector<bool> covered;  // one per item, in item order
  std::string answer;
};

inline constexpr unsigned kGoalMaxTokens = 100;

// True when some item is non-blank; blank items are never asked about and stay false.
bool has_counted_items(const std::vector<std::string>& items);

// Prompts in Dutch, German or French for exactly "nl", "de" or "fr", else English. The user
// message numbers the non-blank items from 1.
GoalPrompts goal_prompts(const std::vector<std::string>& items, std::string_view transcript, std::string_view language);

// "1", "TRUE" or anything beginning with YES, JA, OUI or SI, after trimming and upper-casing.
bool says_yes(std::string_view part);

// Each comma-separated part of the answer decides the next non-blank item; extra parts are
// ignored and unanswered items stay false.
std::vector<bool> map_answer(std::string_view answer, const std::vector<std::string>& items);

// Asks the chat endpoint which items the transcript has covered (temperature 0, 100 tokens).
// Without a non-blank item no request is made and every item is false. Failures are the chat
// client's; nothing is retried.
std::expected<GoalCheck, transcription::ChatError> check_goals(const transcription::VendorConfig& config,
                                                               const std::vector<std::string>& items,
                                                               std::string_view transcript, std::string_view language,
                                                               std::stop_token stop = {});

}  // namespace parlix::checklists

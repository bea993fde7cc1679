/*
 * Checks the text side of checklists: building the prompts from the items and turning a
 * comma-separated answer back into one bool per item. Answers are matched by position among the
 * non-blank items, so the prompt and the mapping must skip the same items; otherwise later answers
 * would land on the wrong ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/checklists.h"

namespace parlix::checklists {
namespace {

TEST(SaysYes, Table) {
  // The first word decides, in either case: "ja, zeker" passes because the comma ends the word,
  // while "10" and "truely" merely begin with an accepted one. The last string is split because a
  // hex escape would otherwise swallow the following e.
  const std::pair<const char*, bool> cases[] = {
      {"YES", true},
      {" yes ", true},
      {"Yes.", true},
      {"JA", true},
      {"ja, zeker", true},
      {"Oui", true},
      {"si", true},
      {"1", true},
      {"true", true},
      {"TRUE", true},
      {"NO", false},
      {"NEE", false},
      {"Nein", false},
      {"NON", false},
      {"N/A", false},
      {"", false},
      {"0", false},
      {"10", false},
      {"maybe", false},
      {"truely", false},
      {"\xc3\xbd"
       "es",
       false},
  };
  for (const auto& [part, yes] : cases) {
    SCOPED_TRACE(part);
    EXPECT_EQ(says_yes(part), yes);
  }
}

TEST(MapAnswer, PartsWalkTheNonBlankItems) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string answer;
    std::vector<bool> covered;
  };
  // An empty part still uses up an item: in "perhaps,,YES" the second item gets nothing and the
  // third gets YES. A blank item uses up no part, so "NEE, JA" over a, blank, c gives JA to c.
  // Extra parts are ignored and items left without one stay false.
  const Case cases[] = {
      {"one part per item", {"a", "b", "c"}, "YES, NO, YES", {true, false, true}},
      {"blank item skipped and stays false", {"a", "  ", "c"}, "JA, NEE", {true, false, false}},
      {"blank item skipped, next item answered", {"a", "", "c"}, "NEE, JA", {false, false, true}},
      {"fewer parts than items", {"a", "b", "c"}, "YES", {true, false, false}},
      {"more parts than items", {"a", "b"}, "YES, YES, YES, YES", {true, true}},
      {"malformed parts say no", {"a", "b", "c"}, "perhaps,,YES", {false, false, true}},
      {"leading blank items", {"", " ", "c"}, "yes", {false, false, true}},
      {"empty answer", {"a", "b"}, "", {false, false}},
      {"no items", {}, "YES", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_answer(c.answer, c.items), c.covered);
  }
}

TEST(GoalPrompts, NumbersNonBlankItemsUntrimmedAndPicksLanguage) {
  const std::vector<std::string> items = {"Budget", "   ", " Planning "};
  const auto en = goal_prompts(items, "we talked", "en");
  // Trimming only decides whether an item is blank; the text itself goes in as given, hence two
  // spaces before Planning.
  EXPECT_EQ(en.user,
            "Checklist items:\n1. Budget\n2.  Planning \n\nTranscript:\nwe talked\n\nFor each checklist item, was "
            "this topic mentioned or discussed in the transcript? Answer YES or NO for each, comma-separated:");
  EXPECT_TRUE(en.system.starts_with("You are a checklist evaluator."));

  const auto nl = goal_prompts(items, "t", "nl");
  EXPECT_EQ(nl.user,
            "Onderwerpen om te controleren:\n1. Budget\n2.  Planning \n\nTranscriptie van het gesprek:\nt\n\n"
            "Antwoord per onderwerp JA of NEE (komma-gescheiden):");
  EXPECT_TRUE(nl.system.starts_with("Je bent een strikte checklist-beoordelaar."));
  EXPECT_TRUE(goal_prompts(items, "t", "de").user.starts_with("Checklisten-Punkte:\n1. Budget"));
  EXPECT_TRUE(goal_prompts(items, "t", "fr").system.starts_with("Tu es un \u00e9valuateur de checklist."));

  // Language codes match exactly, in lower case and without a region, so "NL" and "nl-BE" get the
  // English prompt too.
  for (const char* other : {"auto", "", "es", "NL", "nl-BE"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(goal_prompts(items, "t", other).system, goal_prompts(items, "t", "en").system);
  }
}

TEST(HasCountedItems, BlankItemsDoNotCount) {
  EXPECT_FALSE(has_counted_items({}));
  EXPECT_FALSE(has_counted_items({"", " \t", "\n"}));
  EXPECT_TRUE(has_counted_items({"", "x"}));
}

}  // namespace
}  // namespace parlix::checklists

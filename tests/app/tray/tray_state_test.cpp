/*
 * These tests cover the text and state behind the tray icon: the language code in capitals, the
 * tooltips made from it, and the modes that events lead to. The tray reads the language from a
 * cache it shares with its owner, and each event returns only what has to change.
 */
#include <gtest/gtest.h>

#include "app/tray/tray_state.h"

namespace parlix::tray {
namespace {

TEST(TrayState, LanguageCacheInCapitals) {
  LanguageCache cache;
  EXPECT_EQ(cache.upper(), "");
  cache.set("en");
  EXPECT_EQ(cache.upper(), "EN");
  cache.set("straße");
  // The sharp s turns into two letters, so the capitals can be longer than the code that was set.
  EXPECT_EQ(cache.upper(), "STRASSE");
  EXPECT_EQ(idle_tooltip("EN"), "Parlix \u2014 EN");
  EXPECT_EQ(recording_tooltip(59, "EN"), "Parlix \u2014 Recording 00:59 (EN)");
  // Minutes are not carried into hours: 3725 seconds are 62 * 60 + 5, shown as 62:05.
  EXPECT_EQ(recording_tooltip(3725, "EN"), "Parlix \u2014 Recording 62:05 (EN)");
  EXPECT_EQ(recording_tooltip(6000, "EN"), "Parlix \u2014 Recording 100:00 (EN)");
}

TEST(TrayState, EventsDriveModeAndTooltip) {
  LanguageCache cache;
  cache.set("nl");
  TrayAnimation tray(cache);
  struct Step {
    std::string_view event, payload;
    Mode mode;
    std::optional<std::string> tooltip;
  };
  // All rows run on one tray, so each row starts in the mode of the row above, and no tooltip
  // means the shown one stays. The "de" event still gives NL because the text comes from the
  // cache, which the event does not write. During a recording, ptt-status changes nothing.
  const Step steps[] = {
      {"mic-level", "0.5", Mode::idle, std::nullopt},
      {"ptt-status", "\"recording\"", Mode::listening, std::string(kListeningTooltip)},
      {"language-changed", "null", Mode::listening, std::nullopt},
      {"ptt-status", "processing", Mode::transcribing, std::string(kTranscribingTooltip)},
      {"ptt-status", "\"idle\"", Mode::idle, "Parlix \u2014 NL"},
      {"language-changed", "\"de\"", Mode::idle, "Parlix \u2014 NL"},
      {"recording-time", "3725", Mode::recording, "Parlix \u2014 Recording 62:05 (NL)"},
      {"ptt-status", "\"recording\"", Mode::recording, std::nullopt},
      {"ptt-status", "\"idle\"", Mode::recording, std::nullopt},
      {"recording-time", "-3", Mode::recording, "Parlix \u2014 Recording 00:00 (NL)"},
      {"recording-complete", "{\"id\":\"s\"}", Mode::transcribing, std::string(kTranscribingTooltip)},
      {"session-complete", "{}", Mode::idle, "Parlix \u2014 NL"},
      {"recording-time", "5", Mode::recording, "Parlix \u2014 Recording 00:05 (NL)"},
      {"recording-complete", "null", Mode::idle, "Parlix \u2014 NL"},
      {"other", "1", Mode::idle, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.event) + " " + std::string(step.payload));
    const TrayChange change = tray.on_event(step.event, step.payload);
    EXPECT_EQ(tray.mode(), step.mode);
    EXPECT_EQ(change.tooltip, step.tooltip);
  }
  tray.on_event("mic-level", "0.75");
  EXPECT_FLOAT_EQ(tray.level(), 0.75f);
  // A payload that is no number sets the level to 0 instead of keeping 0.75.
  tray.on_event("mic-level", "\"loud\"");
  EXPECT_FLOAT_EQ(tray.level(), 0.0f);
  // The level is raised first, so that the 0 below can only come from the reset.
  tray.on_event("mic-level", "0.3");
  EXPECT_TRUE(tray.reset().idle_icon);
  EXPECT_FLOAT_EQ(tray.level(), 0.0f);
}

}  // namespace
}  // namespace parlix::tray

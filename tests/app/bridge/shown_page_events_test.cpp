/*
 * Plays scripted steps of hiding, showing and emitting against ShownPageEvents and compares what
 * the page would have received, in order. Events pass straight through while the page is shown.
 * While it is hidden, the level is dropped, the clock is held with its latest value, and the other
 * events used here still pass. Showing the page releases what was held.
 */
#include "app/bridge/shown_page_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlix::app {
namespace {

// What reaches the page: the events that pass, and those handed over on a show, in order.
struct Page {
  ShownPageEvents gate;
  std::vector<std::string> seen;

  // An event that does not pass is not recorded here; if the gate kept it, it turns up later
  // through show().
  void emit(const std::string& name, const std::string& payload) {
    if (gate.pass(name, std::make_shared<const std::string>(payload))) seen.push_back(name + " " + payload);
  }
  void show() {
    for (const auto& held : gate.shown()) seen.push_back(held.name + " " + *held.payload_json);
  }
};

TEST(ShownPageEvents, LevelAndClockWaitWhileHiddenAndCatchUpOnShow) {
  // A recording that was running when the window was hidden, and one started while it was.
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "hide", "show", or "event payload"
    std::vector<std::string> seen;
  };
  // In the first case clock values 2 and 3 arrive while hidden and only 3 is delivered, after the
  // transcription that had already passed. Levels 0.4 and 0.3 are lost, since an old level says
  // nothing about the present one.
  const Case cases[] = {
      {"hidden during a recording",
       {"recording-time 1", "mic-level 0.5", "hide", "mic-level 0.4", "recording-time 2", "mic-level 0.3",
        "recording-time 3", "transcription {}", "show", "mic-level 0.2", "recording-time 4"},
       {"recording-time 1", "mic-level 0.5", "transcription {}", "recording-time 3", "mic-level 0.2",
        "recording-time 4"}},
      {"a recording started while hidden",
       {"hide", "recording-paused 0", "mic-level 0.1", "recording-time 1", "recording-time 2", "show", "mic-level 0.6",
        "recording-time 3"},
       {"recording-paused 0", "recording-time 2", "mic-level 0.6", "recording-time 3"}},
      {"hidden and shown with nothing in between",
       {"mic-level 0.1", "hide", "show", "recording-time 1"},
       {"mic-level 0.1", "recording-time 1"}},
      {"a dictation's level while hidden is never caught up",
       {"hide", "ptt-status \"recording\"", "mic-level 0.7", "ptt-status \"idle\"", "show"},
       {"ptt-status \"recording\"", "ptt-status \"idle\""}},
      {"hidden twice: the second show has nothing left",
       {"hide", "recording-time 5", "show", "hide", "show", "recording-time 6"},
       {"recording-time 5", "recording-time 6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate counts as shown: the first case emits before any hide and expects those events at
    // once.
    Page page;
    for (const auto& step : c.steps) {
      if (step == "hide") {
        page.gate.hidden();
        EXPECT_FALSE(page.gate.is_shown());
      } else if (step == "show") {
        page.show();
        EXPECT_TRUE(page.gate.is_shown());
      } else {
        // Splits at the first space only, so a payload may hold spaces of its own.
        const auto space = step.find(' ');
        page.emit(step.substr(0, space), step.substr(space + 1));
      }
    }
    EXPECT_EQ(page.seen, c.seen);
  }
}

}  // namespace
}  // namespace parlix::app

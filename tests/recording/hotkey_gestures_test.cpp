/*
 * Feeds key, modifier and desktop shortcut events to HotkeyGestures and checks which push-to-talk,
 * repaste, language and toggle messages come out. The gesture tests build a Rig, which keeps the
 * receiving ends of the channels; events go in through flags(), key_down(), key_up() or
 * shortcut(), and fired() drains the results as words. Since draining empties the channels, a
 * check covers only what was sent after the previous one. The HotkeyManager tests instead register
 * hotkeys as text on a FakeGlobalKeys, then play events through it or read the lines that
 * registration logs.
 */
#include "recording/hotkey_gestures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace parlix::hotkeys {
namespace {

// Builds a modifier set from letters, so "ck" is Cmd with Ctrl. Order and repeats make no
// difference, a letter outside the five is ignored, and an empty string means that nothing is
// held.
Modifiers held(std::string_view keys) {
  Modifiers m;
  for (char c : keys) {
    if (c == 'c') m.cmd = true;
    if (c == 's') m.shift = true;
    if (c == 'k') m.ctrl = true;
    if (c == 'o') m.option = true;
    if (c == 'f') m.fn_key = true;
  }
  return m;
}

// The gestures over channels whose receivers turn every message into a word.
struct Rig {
  // The channels are made in the body because each one yields both ends at once: the receivers
  // stay here and the senders move into the gestures. The toggle callback captures this, so a Rig
  // must stay where it was built; a copy or a move would leave the callback counting in the old
  // object.
  explicit Rig(HotkeySet set) {
    auto [pt, pr] = channel<PttEvent>();
    auto [rt, rr] = channel<Repaste>();
    auto [lt, lr] = channel<LangToggle>();
    ptt_rx.emplace(std::move(pr));
    repaste_rx.emplace(std::move(rr));
    lang_rx.emplace(std::move(lr));
    gestures.emplace(std::move(set), std::move(pt), std::move(rt), std::move(lt), [this] { ++toggles; });
  }
  // Empties the channels one after the other, so the words are grouped by kind (push-to-talk,
  // repaste, lang, toggle) and not by time across kinds. Only the push-to-talk words keep their
  // order among themselves. A test that needs the order between kinds has to call this after each
  // step.
  std::vector<std::string> fired() {
    std::vector<std::string> out;
    for (auto e = ptt_rx->try_recv(); e.value; e = ptt_rx->try_recv())
      out.push_back(*e.value == PttEvent::Start ? "start" : "stop");
    while (repaste_rx->try_recv().value) out.push_back("repaste");
    while (lang_rx->try_recv().value) out.push_back("lang");
    // Counts the toggles back down to zero, so that the next call reports only new ones, as with
    // the drained channels.
    for (; toggles > 0; --toggles) out.push_back("toggle");
    return out;
  }
  std::optional<Receiver<PttEvent>> ptt_rx;
  std::optional<Receiver<Repaste>> repaste_rx;
  std::optional<Receiver<LangToggle>> lang_rx;
  int toggles = 0;
  // Declared last and therefore destroyed first, while the counter that its callback writes to
  // still exists.
  std::optional<HotkeyGestures> gestures;
};

// The positions carry the meaning: recording toggle, push-to-talk, repaste, language. Only the
// first has a key; the other three consist of modifiers alone and are recognised from modifier
// changes.
HotkeySet defaults() {
  return {parse_hotkey("Alt+R"), parse_hotkey("Cmd+Option"), parse_hotkey("Cmd+Ctrl"), parse_hotkey("Cmd+Shift")};
}

// Feeds a sequence of modifier sets.
void flags(Rig& rig, std::initializer_list<const char*> sets) {
  // Each string is the whole set held at that moment, not a change to it: "c" followed by "co"
  // means that Option joined Cmd.
  for (const char* s : sets) rig.gestures->modifiers_changed(held(s));
}

// Push-to-talk on modifiers runs exactly as long as the held set equals the hotkey. Cmd alone
// sends nothing, Cmd+Option starts, and one modifier more or less stops.
TEST(HotkeyGestures, ModifierOnlyPushToTalk) {
  Rig rig(defaults());
  flags(rig, {"c", "co"});
  EXPECT_EQ(rig.fired(), std::vector<std::string>{"start"});
  flags(rig, {"cos"});  // Shift joins: the set changed
  EXPECT_EQ(rig.fired(), std::vector<std::string>{"stop"});
  // Dropping Shift brings the exact set back, which counts as a new press and starts again; going
  // on to Cmd alone then stops it.
  flags(rig, {"co", "c", ""});
  EXPECT_EQ(rig.fired(), (std::vector<std::string>{"start", "stop"}));
}

// A modifier-only tap is armed when its exact set is reached and fires when a modifier is let go,
// so that a longer combination passing through the set sends nothing.
TEST(HotkeyGestures, ModifierTapsFireOnCleanRelease) {
  struct Case {
    const char* name;
    std::vector<const char*> sets;  // "" releases everything; "key" presses a letter
    std::vector<std::string> fired;
  };
  // In the "extra modifier" row, Shift joins Cmd+Ctrl and leaves again; coming back to Cmd+Ctrl
  // from the larger set does not arm the tap a second time, so nothing fires. The last row ends
  // with Cmd still down and yet expects a repaste: leaving the set is enough, and a fresh approach
  // from Cmd alone arms again after a cancelled tap.
  const Case cases[] = {
      {"repaste tap", {"c", "ck", "c", ""}, {"repaste"}},
      {"ctrl released first", {"k", "ck", "k", ""}, {"repaste"}},
      {"letter pressed meanwhile", {"c", "ck", "key", "c", ""}, {}},
      {"extra modifier", {"c", "ck", "cks", "ck", "c", ""}, {}},
      {"lang tap", {"c", "cs", "c", ""}, {"lang"}},
      {"both sets crossed", {"c", "ck", "cks", "ck", "c", ""}, {}},
      {"second tap after a cancelled one", {"c", "ck", "key", "c", "ck", "c"}, {"repaste"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(defaults());
    for (const char* s : c.sets) {
      // Key 40 belongs to none of the default hotkeys, whose only key is the 15 of Alt+R, so the
      // press can do no more than cancel an armed tap. The modifiers passed along follow from
      // whether the repaste is armed at that point.
      if (std::string_view(s) == "key")
        rig.gestures->key_down(40, rig.gestures->state().repaste_armed ? held("ck") : held(""), false);
      else
        rig.gestures->modifiers_changed(held(s));
    }
    EXPECT_EQ(rig.fired(), c.fired);
  }
}

// The result of key_down and key_up says whether the event is swallowed, which is a separate
// matter from whether a message is sent. The codes are those of the hotkeys above: 17 for T, 49
// for Space, 122 for F1 and 37 for L.
TEST(HotkeyGestures, KeyHotkeysMatchExactModifiers) {
  HotkeySet set{parse_hotkey("Cmd+Ctrl+T"), parse_hotkey("Cmd+Shift+Space"), parse_hotkey("Ctrl+F1"),
                parse_hotkey("Alt+L")};
  Rig rig(set);
  EXPECT_TRUE(rig.gestures->key_down(49, held("cs"), false));
  EXPECT_TRUE(rig.gestures->key_down(49, held("cs"), true));   // repeats are swallowed, not sent
  EXPECT_TRUE(rig.gestures->key_down(49, held("cs"), false));  // a second press while down
  EXPECT_TRUE(rig.gestures->key_up(49));
  // The first release ended the press, so a second one belongs to no hotkey and is let through.
  EXPECT_FALSE(rig.gestures->key_up(49));
  EXPECT_EQ(rig.fired(), (std::vector<std::string>{"start", "stop"}));

  EXPECT_FALSE(rig.gestures->key_down(49, held("csf"), false)) << "a held fn flag prevents the match";
  // Too few modifiers fail just like too many: Cmd+Space is not Cmd+Shift+Space. Neither this
  // press nor the one with fn sends a start, as the final check shows.
  EXPECT_FALSE(rig.gestures->key_down(49, held("c"), false));
  // Repaste on a key is sent at the press, with no release needed, unlike the modifier-only tap.
  // The repeat that follows is swallowed but adds no second repaste.
  EXPECT_TRUE(rig.gestures->key_down(17, held("ck"), false));
  EXPECT_TRUE(rig.gestures->key_down(17, held("ck"), true));
  EXPECT_TRUE(rig.gestures->key_down(122, held("k"), false));
  EXPECT_TRUE(rig.gestures->key_down(37, held("o"), false));
  EXPECT_EQ(rig.fired(), (std::vector<std::string>{"repaste", "lang", "toggle"}));
}

// Ctrl goes up before Space, so no modifiers are left when the key is released, and key_up is
// given only the key code. The dictation must still end, with exactly one stop; requiring the
// modifiers at release would leave it running.
TEST(HotkeyGestures, PushToTalkStopsOnKeyReleaseWhateverTheModifiers) {
  Rig rig({std::nullopt, parse_hotkey("Ctrl+Space"), std::nullopt, std::nullopt});
  rig.gestures->key_down(49, held("k"), false);
  rig.gestures->modifiers_changed(held(""));
  rig.gestures->key_up(49);
  EXPECT_EQ(rig.fired(), (std::vector<std::string>{"start", "stop"}));
}

TEST(HotkeyGestures, ModifierOnlyToggleFiresOnceUntilAllReleased) {
  // An empty optional stands for a hotkey that is not set.
  Rig rig({parse_hotkey("Ctrl+Shift"), std::nullopt, std::nullopt, std::nullopt});
  // Reaching Ctrl+Shift a second time while Ctrl never went up does not toggle again.
  flags(rig, {"k", "ks", "k", "ks"});
  EXPECT_EQ(rig.fired(), std::vector<std::string>{"toggle"});
  // Letting go of everything arms the toggle again, and this time Shift goes down first: the order
  // of the presses does not matter.
  flags(rig, {"", "s", "ks"});
  EXPECT_EQ(rig.fired(), std::vector<std::string>{"toggle"});
}

}  // namespace
}  // namespace parlix::hotkeys

#include "base/log.h"
#include "platform/fake/fake_global_keys.h"
#include "recording/hotkey_manager.h"

namespace parlix::hotkeys {
namespace {

TEST(HotkeyManager, GrabsKeyHotkeysAndFeedsTheGestures) {
  platform::fake::FakeGlobalKeys keys;
  auto [pt, pr] = channel<PttEvent>();
  auto [rt, rr] = channel<Repaste>();
  auto [lt, lr] = channel<LangToggle>();
  // Declared before the manager, so that it outlives the callback that refers to it.
  int toggles = 0;
  auto manager = HotkeyManager::register_hotkeys(keys, {"Alt+R", "Cmd+Option", "Fn+F5", "Cmd+Shift"}, pt, rt, lt,
                                                 [&] { ++toggles; });
  ASSERT_TRUE(manager.watching());
  // Only hotkeys with a key are grabbed. Cmd+Option and Cmd+Shift have none, which leaves Alt+R as
  // the single grab, with R as key 15.
  const auto grabs = keys.grabs();
  ASSERT_EQ(grabs.size(), 1u) << "the fn hotkey cannot be pressed and is not grabbed";
  EXPECT_EQ(grabs[0].key, 15);
  EXPECT_TRUE(grabs[0].modifiers.option);

  // A press, an auto-repeat and a release together make one toggle.
  keys.key(15, {.option = true}, true);
  keys.key(15, {.option = true}, true, true);
  keys.key(15, {.option = true}, false);
  EXPECT_EQ(toggles, 1);
  keys.modifiers({.cmd = true});
  keys.modifiers({.cmd = true, .option = true});
  // Letting go of Option leaves the exact set and ends the dictation, which gives the Stop read
  // below.
  keys.modifiers({.cmd = true});
  EXPECT_EQ(pr.try_recv().value, PttEvent::Start);
  EXPECT_EQ(pr.try_recv().value, PttEvent::Stop);
  // Cmd is still down from the step before. Here Cmd is released first and Shift stays, and the
  // language tap fires all the same.
  keys.modifiers({.cmd = true, .shift = true});
  keys.modifiers({.shift = true});
  EXPECT_EQ(lr.try_recv().status, RecvStatus::value);
}

// Each desktop shortcut sends what its hotkey sends, on the same channel.
TEST(HotkeyGestures, ShortcutsDoWhatTheirHotkeysDo) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> hotkey;
    std::vector<ShortcutAction> shortcuts;
  };
  const Case cases[] = {
      {"toggle",
       [](Rig& r) { r.gestures->key_down(*parse_hotkey("Alt+R")->key, held("o"), false); },
       {ShortcutAction::toggle_recording}},
      {"push-to-talk",
       [](Rig& r) {
         flags(r, {"c", "co", "c", ""});
       },
       {ShortcutAction::ptt_press, ShortcutAction::ptt_release}},
      {"repaste",
       [](Rig& r) {
         flags(r, {"c", "ck", "c", ""});
       },
       {ShortcutAction::repaste}},
      {"language",
       [](Rig& r) {
         flags(r, {"c", "cs", "c", ""});
       },
       {ShortcutAction::toggle_language}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two separate rigs, so that neither way of triggering can change the state the other one
    // starts from.
    Rig by_key(defaults()), by_shortcut(defaults());
    c.hotkey(by_key);
    for (const ShortcutAction a : c.shortcuts) by_shortcut.gestures->shortcut(a);
    const auto fired = by_key.fired();
    // Without this check, two empty lists would compare equal and a hotkey that does nothing would
    // pass.
    EXPECT_FALSE(fired.empty());
    EXPECT_EQ(by_shortcut.fired(), fired);
  }
}

TEST(HotkeyGestures, ShortcutPushToTalkIgnoresRepeatsAndLoneReleases) {
  Rig rig(defaults());
  // Nothing has been pressed yet, so the release has no dictation to end and must not send a stop.
  rig.gestures->shortcut(ShortcutAction::ptt_release);
  EXPECT_TRUE(rig.fired().empty()) << "a release without a press";
  for (int i = 0; i < 3; ++i) rig.gestures->shortcut(ShortcutAction::ptt_press);
  EXPECT_EQ(rig.fired(), std::vector<std::string>{"start"}) << "the desktop repeats a held shortcut";
  rig.gestures->shortcut(ShortcutAction::ptt_release);
  // The first release ended the dictation; the second finds nothing to end, which keeps starts and
  // stops paired.
  rig.gestures->shortcut(ShortcutAction::ptt_release);
  EXPECT_EQ(rig.fired(), std::vector<std::string>{"stop"});
}

// Steps of a gesture sequence: a desktop shortcut, or the default push-to-talk (Super+Alt) going
// down or up on the keyboard.
using Step = std::function<void(Rig&)>;
Step shortcut_step(ShortcutAction action) {
  return [action](Rig& r) { r.gestures->shortcut(action); };
}
// Super+Alt is parsed to the same set as Cmd+Option, so "co" is the default push-to-talk. Both
// steps pass through Cmd alone, as fingers do.
const Step kPttKeysDown = [](Rig& r) { flags(r, {"c", "co"}); };
const Step kPttKeysUp = [](Rig& r) { flags(r, {"c", ""}); };

// What the steps sent, in order, with the default hotkeys.
std::vector<std::string> fired_by(const std::vector<Step>& steps) {
  Rig rig(defaults());
  std::vector<std::string> fired;
  for (const auto& step : steps) {
    step(rig);
    // Drained after each step, so the words follow the order of the steps even when they come from
    // different channels.
    for (auto& f : rig.fired()) fired.push_back(f);
  }
  return fired;
}

// The dictation toggle presses and releases by turns, and shares its state with the shortcut's
// press and release (a toggle ends what --ptt-press began) and with the held hotkey.
TEST(HotkeyGestures, TheDictationToggleStartsThenEnds) {
  const Step toggle = shortcut_step(ShortcutAction::toggle_dictation);
  const Step press = shortcut_step(ShortcutAction::ptt_press);
  const Step release = shortcut_step(ShortcutAction::ptt_release);
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> fired;
  };
  // The keyboard and the shortcut are separate holds on one dictation. In "toggled inside the held
  // hotkey" the keys start it, the toggle adds its own hold and sends nothing, releasing the keys
  // leaves that hold in place, and the second toggle drops it and stops.
  const Case cases[] = {
      {"twice", {toggle, toggle}, {"start", "stop"}},
      {"four times", {toggle, toggle, toggle, toggle}, {"start", "stop", "start", "stop"}},
      {"press, then toggle", {press, toggle}, {"start", "stop"}},
      {"toggle, then release", {toggle, release, toggle}, {"start", "stop", "start"}},
      {"toggled inside the held hotkey", {kPttKeysDown, toggle, kPttKeysUp, toggle}, {"start", "stop"}},
      {"hotkey held inside the toggle", {toggle, kPttKeysDown, kPttKeysUp, toggle}, {"start", "stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fired_by(c.steps), c.fired);
  }
}

// The same push-to-talk held through the keyboard and a desktop shortcut at once (both can be
// set up) is one dictation, from the first press to the last release, in either order.
TEST(HotkeyGestures, HotkeyAndShortcutHeldTogetherAreOneDictation) {
  const Step press = shortcut_step(ShortcutAction::ptt_press);
  const Step release = shortcut_step(ShortcutAction::ptt_release);
  const Step& key_down = kPttKeysDown;
  const Step& key_up = kPttKeysUp;
  // There is no expected list per case, because all of them must give one start and one stop.
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // In the third row the keys start the dictation, the shortcut joins silently, letting go of the
  // keys sends nothing since the shortcut still holds, and its release stops.
  const Case cases[] = {
      {"shortcut inside the hotkey", {key_down, press, release, key_up}},
      {"hotkey inside the shortcut", {press, key_down, key_up, release}},
      {"hotkey first, shortcut released last", {key_down, press, key_up, release}},
      {"shortcut first, hotkey released last", {press, key_down, release, key_up}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fired_by(c.steps), (std::vector<std::string>{"start", "stop"}));
  }
  // And with a push-to-talk on a key.
  Rig rig({parse_hotkey("Alt+R"), parse_hotkey("Ctrl+P"), std::nullopt, std::nullopt});
  const auto p = parse_hotkey("Ctrl+P");
  rig.gestures->shortcut(ShortcutAction::ptt_press);
  // The shortcut has already started the dictation, so this press sends nothing, but it still
  // matches the hotkey and must be swallowed.
  EXPECT_TRUE(rig.gestures->key_down(*p->key, held("k"), false));
  EXPECT_TRUE(rig.gestures->key_up(*p->key));
  rig.gestures->shortcut(ShortcutAction::ptt_release);
  EXPECT_EQ(rig.fired(), (std::vector<std::string>{"start", "stop"}));
}

// The log names the backend in use (not X11 on every session) and says whether the hotkeys
// still reach the focused application: a watch over the kernel's input devices only observes.
TEST(HotkeyManager, TheLogNamesTheBackendAndSaysWhetherTheKeysAreSuppressed) {
  struct Case {
    const char* backend;
    bool observe_only;
    std::string installed;
  };
  const Case cases[] = {
      {"X11", false, "[HOTKEYS] \u2713 Keyboard watch installed on X11 (hotkey keys suppressed)"},
      {"the kernel's input devices", true,
       "[HOTKEYS] \u2713 Keyboard watch installed on the kernel's input devices (hotkey keys observed only, not "
       "suppressed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    platform::fake::FakeGlobalKeys keys(c.backend);
    keys.observe_only(c.observe_only);
    std::vector<std::string> lines;
    // The sink refers to a local vector, so it has to be taken out again before the test returns.
    log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
    auto [pt, pr] = channel<PttEvent>();
    auto [rt, rr] = channel<Repaste>();
    auto [lt, lr] = channel<LangToggle>();
    auto manager = HotkeyManager::register_hotkeys(keys, {"Alt+R", "", "", ""}, pt, rt, lt, [] {});
    log::set_sink(nullptr);
    // Stops the test here when nothing was logged, since front() and back() need at least one
    // line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), fmt::format("[HOTKEYS] Registering global hotkeys through {}", c.backend));
    EXPECT_EQ(lines.back(), c.installed);
  }
}

// A word no hotkey understands is named once, however many hotkeys hold it.
TEST(HotkeyManager, NamesEachWordItDoesNotUnderstandOnce) {
  platform::fake::FakeGlobalKeys keys;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto [pt, pr] = channel<PttEvent>();
  auto [rt, rr] = channel<Repaste>();
  auto [lt, lr] = channel<LangToggle>();
  auto manager =
      HotkeyManager::register_hotkeys(keys, {"Hyper+R", "Super+Alt", "hyper+Ctrl", "Meta+Bogus"}, pt, rt, lt, [] {});
  log::set_sink(nullptr);
  std::vector<std::string> warnings;
  for (const auto& l : lines)
    if (l.find("not understood") != std::string::npos) warnings.push_back(l);
  // The words are reported in lower case, so Hyper and hyper count as one. They come out in
  // alphabetical order and not in the order of the hotkeys, where Hyper stands first.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[HOTKEYS] \u26a0\ufe0f Hotkey word not understood, ignored: \"bogus\"",
                          "[HOTKEYS] \u26a0\ufe0f Hotkey word not understood, ignored: \"hyper\"",
                      }));
}

TEST(HotkeyManager, AFailedWatchLeavesTheHotkeysInactive) {
  platform::fake::FakeGlobalKeys keys;
  keys.fail_start("no X11 display");
  auto [pt, pr] = channel<PttEvent>();
  auto [rt, rr] = channel<Repaste>();
  auto [lt, lr] = channel<LangToggle>();
  // Registration hands back a manager even when nothing is being watched, so a caller has to ask
  // watching() to find out.
  auto manager = HotkeyManager::register_hotkeys(keys, {"", "", "", ""}, pt, rt, lt, [] {});
  EXPECT_FALSE(manager.watching());
}

}  // namespace
}  // namespace parlix::hotkeys

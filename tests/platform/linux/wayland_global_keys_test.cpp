// The order of the Wayland key backends and the reason given when none can start.
#include "platform/linux/wayland_global_keys.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <mutex>
#include <string>

#include "platform/fake/fake_global_keys.h"
#include "platform/linux/keymap_keys.h"

namespace parlix::platform {
namespace {

// The closing advice of every failure reason in the table below. The text before it decides the
// joint: a reader reason standing alone is followed by a colon, while reader and portal reasons
// together are separated by semicolons.
const std::string kRemedy =
    "add the user to group input (sudo adduser $USER input, then log in again), or bind parlix --ptt-press "
    "and parlix --ptt-release to a key in the desktop's keyboard settings";

TEST(WaylandGlobalKeys, TakesTheFirstBackendThatStartsAndNamesTheRemedyOtherwise) {
  struct Case {
    const char* name;
    // An empty optional lets the fake start. A string makes its start fail with that text, which
    // must then turn up in `reason`.
    std::optional<std::string> reader_fails;
    bool has_portal;
    std::optional<std::string> portal_fails;
    const char* used;  // "reader", "portal" or nullptr
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the reader starts", std::nullopt, true, std::nullopt, "reader", ""},
      {"the reader fails, the portal starts", "no keyboard", true, std::nullopt, "portal", ""},
      {"both fail", "no keyboard", true, "no portal", nullptr, "no keyboard; no portal; " + kRemedy},
      {"the reader fails, no portal", "no keyboard", false, std::nullopt, nullptr, "no keyboard: " + kRemedy},
  };
  // 49 is the space bar, so every row asks for Cmd+Space.
  const KeyChord chord{49, {.cmd = true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps its own shared pointers, so it can look into both fakes after handing them
    // over.
    auto reader = std::make_shared<fake::FakeGlobalKeys>("reader");
    auto portal = std::make_shared<fake::FakeGlobalKeys>("portal");
    reader->fail_start(c.reader_fails);
    portal->fail_start(c.portal_fails);
    std::vector<std::string> keys;
    // The handler records key numbers only. `keys` is declared before `watch`, so it outlives the
    // watch that calls into it.
    KeyHandler handler{[&](std::uint16_t key, const KeyModifiers&, bool, bool) { keys.push_back(std::to_string(key)); },
                       nullptr};
    auto wayland = make_wayland_global_keys(reader, c.has_portal ? portal : nullptr);
    // backend() describes the configured order before anything has started. Which backend is
    // really in use is known only from the watch's source() further down.
    EXPECT_EQ(wayland->backend(), c.has_portal ? "Wayland: reader, else portal" : "Wayland: reader");
    auto watch = wayland->start({chord}, handler);
    // The failing rows must leave the loop here, because the lines below build a std::string from
    // `used`, which may not be null.
    if (!c.used) {
      ASSERT_FALSE(watch);
      EXPECT_EQ(watch.error(), c.reason);
      continue;
    }
    ASSERT_TRUE(watch) << watch.error();
    fake::FakeGlobalKeys& used = std::string(c.used) == "reader" ? *reader : *portal;
    fake::FakeGlobalKeys& unused = std::string(c.used) == "reader" ? *portal : *reader;
    EXPECT_EQ(used.grabs().size(), 1u);
    EXPECT_EQ((*watch)->source(), c.used) << "the log names the backend that started";
    // Checked in one direction only: the portal must stay untouched once the reader runs, while in
    // the other row the reader was rightly tried first.
    if (std::string(c.used) == "reader") {
      EXPECT_TRUE(unused.grabs().empty()) << "the portal was started too";
    }
    // A key sent through the chosen fake must arrive at the handler given to the combined backend,
    // which shows that the handler was passed on.
    used.key(49, {}, true);
    EXPECT_EQ(keys, std::vector<std::string>{"49"});
  }
}

// Where the desktop's shortcuts run a command on a press only (GNOME 43), the remedy is the
// dictation toggle: a bound --ptt-release would never run.
TEST(WaylandGlobalKeys, NamesTheDictationToggleWhereShortcutsFireOnPressOnly) {
  auto reader = std::make_shared<fake::FakeGlobalKeys>("reader");
  reader->fail_start("no keyboard");
  auto wayland = make_wayland_global_keys(reader, nullptr, ShortcutEvents::press_only);
  // An empty handler will do, since this start fails and no key is ever delivered.
  auto watch = wayland->start({KeyChord{49, {.cmd = true}}}, {});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(),
            "no keyboard: add the user to group input (sudo adduser $USER input, then log in again), or bind parlix "
            "--toggle-dictation to a key in the desktop's keyboard settings");
}

// Keys are named by what the user's layout types on them, as the X11 backend names them: on
// Dvorak or AZERTY a letter hotkey is the key with that letter, not the US key at its place.
TEST(LayoutKeyNamer, NamesKeysByWhatTheLayoutTypesOnThem) {
  struct Case {
    const char* layout;
    const char* variant;
    unsigned evdev_code;
    // Key numbers go by letter, not by place: 15 is r, 35 is p, 12 is q. The 0 expected for AZERTY
    // is the a key, a real answer and not a missing one.
    std::uint16_t key;
    const char* what;
  };
  const Case cases[] = {
      {"us", "", KEY_R, 15, "US: the R key types r"},
      {"us", "dvorak", KEY_O, 15, "Dvorak: r is where US has o"},
      {"us", "dvorak", KEY_R, 35, "Dvorak: the US R key types p"},
      {"fr", "", KEY_Q, 0, "AZERTY: a is where US has q"},
      {"fr", "", KEY_A, 12, "AZERTY: q is where US has a"},
      {"fr", "", KEY_F1, 122, "a function key keeps its name"},
      {"fr", "", KEY_SPACE, 49, "the space bar keeps its name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto keymap = KeymapKeys::from_layout(c.layout, c.variant);
    ASSERT_TRUE(keymap) << keymap.error();
    // The namer is given a function that returns the keymap's text, not the text itself, so it can
    // ask again later. Here the function owns a copy and gives the same answer each time.
    const KeyNamer namer = layout_key_namer([text = keymap->text()] { return text; });
    EXPECT_EQ(namer(c.evdev_code), c.key);
  }
}

TEST(LayoutKeyNamer, FollowsALayoutChangeAndGoesByPositionWithoutAKeymap) {
  // Guards `text`, which `set` replaces and the namer's callback reads.
  std::mutex mutex;
  std::string text;
  const KeyNamer namer = layout_key_namer([&] {
    std::lock_guard lock(mutex);
    return text;
  });
  const auto set = [&](std::string next) {
    std::lock_guard lock(mutex);
    text = std::move(next);
  };
  // `text` is still empty here, so the namer has no layout to go by. 31 is the o of the US
  // position.
  EXPECT_EQ(namer(KEY_O), 31) << "no keymap yet: the key's position, o";
  set(KeymapKeys::from_layout("us", "dvorak")->text());
  // The same namer object now gives 15 for the same key: it has to notice the new text and may not
  // hold on to its first answer.
  EXPECT_EQ(namer(KEY_O), 15) << "Dvorak: r";
  set(KeymapKeys::from_layout("us", "")->text());
  EXPECT_EQ(namer(KEY_O), 31) << "back to US: o";
  set("not a keymap");
  EXPECT_EQ(namer(KEY_O), 31) << "a keymap that does not compile: the position";
}

}  // namespace
}  // namespace parlix::platform

// The parts a Wayland paste is made of, without a compositor: the choice among key senders,
// the focus in sway's tree and the keys of a layout.
#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/keys/keymap_keys.h"
#include "platform/linux/keys/paste_parts.h"
#include "platform/linux/wayland/sway_focus.h"
#include "platform/linux/wayland/wayland_paste_target.h"

namespace parlix::platform {
namespace {

// A key sender that writes each chord to a log instead of pressing it. Senders share one log by
// reference, so the log shows which sender was used and in what order, and it must outlive them.
struct ScriptedKeys final : KeySender {
  ScriptedKeys(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  std::expected<void, std::string> ready() override {
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  std::expected<void, std::string> press(std::span<const KeySym> chord) override {
    std::string keys;
    // Keysyms are joined in chord order as decimal numbers: Shift_L (65505) with Insert (65379)
    // gives "65505+65379".
    for (KeySym sym : chord) keys += (keys.empty() ? "" : "+") + std::to_string(sym);
    log_.push_back(name_ + " " + keys);
    return {};
  }
  std::string_view name() const override { return name_; }
  // Read anew on each ready() call, so a test can make a sender fail or recover between two
  // pastes. Unset means ready.
  std::optional<std::string> refusal;
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(FirstReadyKeys, EachPasteGoesThroughTheFirstSenderReadyThen) {
  std::vector<std::string> log;
  auto uinput = std::make_unique<ScriptedKeys>("uinput", log);
  auto portal = std::make_unique<ScriptedKeys>("portal", log);
  // Plain pointers are taken before the senders are moved away, so the test can still change their
  // refusals while the target owns them.
  ScriptedKeys* first = uinput.get();
  ScriptedKeys* second = portal.get();
  std::vector<std::unique_ptr<KeySender>> senders;
  // The order in the list is the order of preference: uinput is asked first, the portal only when
  // uinput refuses.
  senders.push_back(std::move(uinput));
  senders.push_back(std::move(portal));
  auto keys = make_first_ready_keys(std::move(senders));
  auto target = combine_paste_parts({make_missing_clipboard("none here"), std::move(keys), make_hidden_focus()});

  first->refusal = "not writable";
  // Ready although uinput refuses, because one willing sender is enough.
  ASSERT_TRUE(target->ready());
  ASSERT_TRUE(target->press_paste(PasteKeys::shift_insert));
  // The user installed the udev rule: the device takes over from the next paste on.
  first->refusal.reset();
  ASSERT_TRUE(target->press_paste(PasteKeys::ctrl_v));
  ASSERT_TRUE(target->press_escape());
  // Modifiers first; released in reverse by the sender.
  EXPECT_EQ(log, (std::vector<std::string>{"portal 65505+65379", "uinput 65507+118", "uinput 65307"}));

  first->refusal = "not writable";
  second->refusal = "no session bus";
  auto refused = target->press_paste(PasteKeys::ctrl_v);
  ASSERT_FALSE(refused);
  // With every sender refusing, the error lists each one's name and reason in list order, joined
  // by "; ".
  EXPECT_EQ(refused.error(), "uinput: not writable; portal: no session bus");
  EXPECT_FALSE(target->ready());
  // Still the three chords from before: the refused paste reached neither sender.
  EXPECT_EQ(log.size(), 3u);
  EXPECT_FALSE(target->set_clipboard("x", Selection::clipboard));
  EXPECT_EQ(target->focus().sight, FocusSight::hidden);

  // An empty list has no refusals to join, so it gets a message of its own.
  auto none = make_first_ready_keys({});
  EXPECT_EQ(none->ready().error(), "this desktop offers no way to send keys");
}

struct ScriptedFocus final : FocusReader {
  Focus focus() override { return now; }
  HeldModifiers held_modifiers() override { return {}; }
  Focus now;
};

// A paste the desktop says would reach no window fails before its keys, and the next one, once
// a window (even one without a class) has the focus, goes out.
TEST(CombinedPasteTarget, NoKeyIsSentWhileNoWindowHasTheFocus) {
  std::vector<std::string> log;
  auto focus = std::make_unique<ScriptedFocus>();
  ScriptedFocus* scripted = focus.get();
  auto target = combine_paste_parts(
      {make_missing_clipboard("none here"), std::make_unique<ScriptedKeys>("keys", log), std::move(focus)});

  scripted->now = Focus{FocusSight::no_window, std::nullopt};
  // Readiness does not depend on the focus; only the paste itself is refused while no window has
  // it.
  ASSERT_TRUE(target->ready());
  const auto refused = target->press_paste(PasteKeys::ctrl_v);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNoFocusedWindow);
  EXPECT_TRUE(log.empty());

  // Three kinds of focus let a paste through: a window without a class, a window with one, and a
  // focus the desktop does not show. Hidden is not the same as no window, so it must not block the
  // keys.
  const Focus windows[] = {Focus{FocusSight::known, std::nullopt},
                           Focus{FocusSight::known, WindowClass{"foot", "foot"}},
                           Focus{FocusSight::hidden, std::nullopt}};
  for (const auto& window : windows) {
    scripted->now = window;
    EXPECT_TRUE(target->press_paste(PasteKeys::ctrl_v));
  }
  EXPECT_EQ(log, std::vector<std::string>(3, "keys 65507+118"));
}

TEST(SwayFocus, FindsTheFocusedWindowAnywhereInTheTree) {
  struct Case {
    const char* name;
    std::string tree;
    // nullopt means the text is no usable tree, which differs from a readable tree where no window
    // has the focus (FocusSight::no_window).
    std::optional<Focus> focus;
  };
  // For a Wayland window the app id serves as both instance and name, so "foot" is expected twice;
  // an XWayland window has two separate values, "xterm" and "XTerm".
  const auto window = [](const char* instance, const char* name) {
    return Focus{FocusSight::known, WindowClass{instance, name}};
  };
  // Leaves the root, the output and the workspace open, so each case that starts with it adds the
  // workspace's children and ends by closing all three.
  const std::string output_open =
      R"({"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace","focused":false,)";
  const Case cases[] = {
      {"a Wayland window by its app id",
       output_open + R"("nodes":[{"type":"con","focused":false,"app_id":"gedit"},)"
                     R"({"type":"con","focused":true,"app_id":"foot","pid":7}]}]}]})",
       window("foot", "foot")},
      {"an XWayland window by its class",
       output_open + R"("nodes":[{"type":"con","focused":true,"app_id":null,)"
                     R"("window_properties":{"class":"XTerm","instance":"xterm"}}]}]}]})",
       window("xterm", "XTerm")},
      {"a floating window",
       output_open + R"("nodes":[],"floating_nodes":[{"type":"floating_con","focused":true,"app_id":"kitty"}]}]}]})",
       window("kitty", "kitty")},
      {"a window without a class",
       output_open + R"("nodes":[{"type":"con","focused":true,"app_id":null,"pid":42,"shell":"xdg_shell"}]}]}]})",
       Focus{FocusSight::known, std::nullopt}},
      {"an empty workspace", R"({"type":"root","nodes":[{"type":"workspace","focused":true,"nodes":[]}]})",
       Focus{FocusSight::no_window, std::nullopt}},
      {"a container of windows",
       output_open + R"("nodes":[{"type":"con","focused":true,"layout":"splith",)"
                     R"("nodes":[{"type":"con","focused":false,"app_id":"foot","pid":7}]}]}]}]})",
       Focus{FocusSight::no_window, std::nullopt}},
      {"nothing focused", R"({"type":"root","nodes":[]})", Focus{FocusSight::no_window, std::nullopt}},
      {"no tree", "not json", std::nullopt},
      {"a list", "[1,2]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = focus_in_sway_tree(c.tree);
    ASSERT_EQ(found.has_value(), c.focus.has_value());
    // Both are empty here, as the assertion above ensures, so there is nothing to dereference.
    if (!found) continue;
    EXPECT_EQ(found->sight, c.focus->sight);
    ASSERT_EQ(found->window.has_value(), c.focus->window.has_value());
    if (found->window) {
      EXPECT_EQ(found->window->instance, c.focus->window->instance);
      EXPECT_EQ(found->window->name, c.focus->window->name);
    }
  }
}

TEST(KeymapKeys, PasteKeysFollowTheLayout) {
  struct Case {
    const char* layout;
    const char* variant;
    KeySym sym;
    // The evdev code names a key by its place on the board, not by what it types, so the same
    // keysym can need another code in another layout: "v" is KEY_V in "us" but KEY_DOT in Dvorak.
    std::uint32_t code;
    bool modifier;
  };
  const Case cases[] = {
      {"us", "", kKeyV, KEY_V, false},
      {"fr", "", kKeyV, KEY_V, false},          // AZERTY keeps "v" in its place
      {"us", "dvorak", kKeyV, KEY_DOT, false},  // Dvorak types "v" on the "." key
      {"de", "", kKeyInsert, KEY_INSERT, false},
      {"us", "dvorak", kKeyControlL, KEY_LEFTCTRL, true},
      {"fr", "", kKeyShiftL, KEY_LEFTSHIFT, true},
      {"us", "", kKeyEscape, KEY_ESC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.variant + " " + std::to_string(c.sym));
    auto keys = KeymapKeys::from_layout(c.layout, c.variant);
    ASSERT_TRUE(keys) << keys.error();
    const auto found = keys->find(c.sym);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->evdev_code, c.code);
    // Only whether the mask is zero is compared: a modifier key must carry a mask, a plain key
    // must not, and which bit is set is left open.
    EXPECT_EQ(found->modifier_mask != 0, c.modifier);
  }
  auto us = KeymapKeys::from_layout("us", "");
  ASSERT_TRUE(us);
  EXPECT_FALSE(us->find(0x06c1));  // an Arabic letter: no key in a US layout
  // A keymap text that does not parse gives an error result rather than an empty set of keys.
  EXPECT_FALSE(KeymapKeys::from_text("xkb_keymap { nonsense"));
}

}  // namespace
}  // namespace parlix::platform

#pragma once
// The three parts a paste target is made of, so that each desktop combines the ones it has:
// who owns the clipboard, what sends the keys, and what tells the focused window and the held
// modifiers. X11 combines the GTK clipboard, XTest and its own window tree; a Wayland desktop
// combines wlr-data-control or the X selection through XWayland with /dev/uinput, the wlroots
// virtual keyboard or the RemoteDesktop portal.
//
// Every call may come from any thread but the GTK main thread and may block briefly.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/paste_target.h"

namespace parlix::platform {

// Keys are named by X keysym (the values xkbcommon uses as well).
using KeySym = std::uint32_t;

inline constexpr KeySym kKeyEscape = 0xff1b;
inline constexpr KeySym kKeyInsert = 0xff63;
inline constexpr KeySym kKeyShiftL = 0xffe1;
inline constexpr KeySym kKeyControlL = 0xffe3;
inline constexpr KeySym kKeyV = 0x0076;

// The chord of each kind of paste, modifiers first.
std::span<const KeySym> paste_chord(PasteKeys keys);

class ClipboardOwner {
 public:
  virtual ~ClipboardOwner() = default;
  // Makes the text the clipboard's (and the primary selection's) content; returns once the
  // desktop took it, fails when it refused.
  virtual std::expected<void, std::string> set_text(std::string_view text, Selection selection) = 0;
};

class KeySender {
 public:
  virtual ~KeySender() = default;
  // Fails with a short reason when this sender cannot send keys (and never will).
  virtual std::expected<void, std::string> ready() = 0;
  // Presses the keys in order and releases them in reverse order; returns once they are sent.
  virtual std::expected<void, std::string> press(std::span<const KeySym> chord) = 0;
  // "XTest", "/dev/uinput", ...: for the log.
  virtual std::string_view name() const = 0;
};

class FocusReader {
 public:
  virtual ~FocusReader() = default;
  virtual Focus focus() = 0;
  // The modifiers held now, as far as this reader sees them (none where it cannot tell).
  virtual HeldModifiers held_modifiers() = 0;
};

struct PasteParts {
  std::unique_ptr<ClipboardOwner> clipboard;
  std::unique_ptr<KeySender> keys;
  std::unique_ptr<FocusReader> focus;
};

// The paste's failure when the focus reader says no window has the focus.
inline constexpr std::string_view kNoFocusedWindow = "no window has the keyboard focus";

std::shared_ptr<PasteTarget> combine_paste_parts(PasteParts parts);

// A focus reader for sessions that tell nothing: the focus is hidden, no modifier is seen.
std::unique_ptr<FocusReader> make_hidden_focus();

}  // namespace parlix::platform

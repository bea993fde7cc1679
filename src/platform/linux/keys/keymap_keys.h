#pragma once
// The user's keyboard layout, asked which physical key types a keysym, so synthesised keys
// follow the layout (the "v" of Ctrl+V is another key on Dvorak). Built on xkbcommon.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/keys/paste_parts.h"

struct xkb_context;
struct xkb_keymap;

namespace parlix::platform {

struct KeyPosition {
  std::uint32_t evdev_code = 0;     // the kernel's key code (xkb key code - 8)
  std::uint32_t modifier_mask = 0;  // the modifiers this key sets while down; 0 for others
};

class KeymapKeys {
 public:
  // From a keymap in the XKB text format (as a Wayland compositor hands it out).
  static std::expected<KeymapKeys, std::string> from_text(std::string_view keymap);
  // From the rule names: the XKB_DEFAULT_* variables, else the system's defaults.
  static std::expected<KeymapKeys, std::string> from_environment();
  // A layout by name ("fr", "us" with the variant "dvorak").
  static std::expected<KeymapKeys, std::string> from_layout(const std::string& layout, const std::string& variant);

  // The key that types the keysym in the first layout without a level shift; the lowest key
  // code where several do.
  std::optional<KeyPosition> find(KeySym sym) const;

  // What the key types in the first layout without a level shift (its first keysym); none for
  // a key the keymap leaves empty.
  std::optional<KeySym> symbol(std::uint32_t evdev_code) const;

  // The whole keymap in the XKB text format.
  std::string text() const;

 private:
  struct Free {
    void operator()(xkb_context* c) const;
    void operator()(xkb_keymap* k) const;
  };
  KeymapKeys(std::unique_ptr<xkb_context, Free> context, std::unique_ptr<xkb_keymap, Free> keymap);

  std::unique_ptr<xkb_context, Free> context_;
  std::unique_ptr<xkb_keymap, Free> keymap_;
};

}  // namespace parlix::platform

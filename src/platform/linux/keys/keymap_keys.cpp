/*
 * Compiles an XKB keymap from text or from layout names and answers questions about it in both
 * directions: which key gives a symbol, and which symbol a key gives. The factories return either
 * a complete object or a message, so the lookups can rely on a keymap being there. Lookups use the
 * first layout and the unshifted level only. Callers deal in evdev codes, and the shift to XKB
 * keycodes happens inside.
 */
#include "platform/linux/keys/keymap_keys.h"

#include <cstdlib>

#include <xkbcommon/xkbcommon.h>

namespace parlix::platform {
namespace {

// XKB keycodes are evdev codes plus 8: KEY_A is 30 in evdev and 38 in the keymap.
constexpr std::uint32_t kEvdevOffset = 8;

}  // namespace

void KeymapKeys::Free::operator()(xkb_context* c) const { xkb_context_unref(c); }
void KeymapKeys::Free::operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }

KeymapKeys::KeymapKeys(std::unique_ptr<xkb_context, Free> context, std::unique_ptr<xkb_keymap, Free> keymap)
    : context_(std::move(context)), keymap_(std::move(keymap)) {}

std::expected<KeymapKeys, std::string> KeymapKeys::from_text(std::string_view text) {
  std::unique_ptr<xkb_context, Free> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return std::unexpected(std::string("xkbcommon could not start"));
  // The length is passed along, so the text needs no terminating zero.
  std::unique_ptr<xkb_keymap, Free> keymap(xkb_keymap_new_from_buffer(
      context.get(), text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return std::unexpected(std::string("the keyboard layout could not be read"));
  return KeymapKeys(std::move(context), std::move(keymap));
}

std::expected<KeymapKeys, std::string> KeymapKeys::from_environment() { return from_layout("", ""); }

std::expected<KeymapKeys, std::string> KeymapKeys::from_layout(const std::string& layout, const std::string& variant) {
  std::unique_ptr<xkb_context, Free> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return std::unexpected(std::string("xkbcommon could not start"));
  // Empty names are left to the XKB_DEFAULT_* variables and the system's defaults.
  xkb_rule_names names{};
  names.layout = layout.empty() ? nullptr : layout.c_str();
  names.variant = variant.empty() ? nullptr : variant.c_str();
  std::unique_ptr<xkb_keymap, Free> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return std::unexpected(std::string("the keyboard layout could not be compiled"));
  return KeymapKeys(std::move(context), std::move(keymap));
}

std::string KeymapKeys::text() const {
  char* text = xkb_keymap_get_as_string(keymap_.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) return {};
  std::string copy(text);
  // xkbcommon hands over a malloc'ed string, so it is copied and then released with free, not
  // delete.
  std::free(text);
  return copy;
}

// Returns the lowest keycode that carries the symbol, or nullopt when it needs Shift or another
// layout.
std::optional<KeyPosition> KeymapKeys::find(KeySym sym) const {
  xkb_keymap* keymap = keymap_.get();
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    // Codes are unsigned, so subtracting the offset from a smaller one would wrap to a huge
    // number.
    if (code < kEvdevOffset) continue;
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    bool types_it = false;
    for (int i = 0; i < count; ++i) types_it = types_it || syms[i] == sym;
    if (!types_it) continue;
    // What the key does to the modifiers, from a fresh state with only this key down.
    xkb_state* state = xkb_state_new(keymap);
    if (!state) return std::nullopt;
    xkb_state_update_key(state, code, XKB_KEY_DOWN);
    // A modifier key yields its own bits here, while a plain letter key normally yields 0.
    const std::uint32_t mask = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
    xkb_state_unref(state);
    return KeyPosition{code - kEvdevOffset, mask};
  }
  return std::nullopt;
}

std::optional<KeySym> KeymapKeys::symbol(std::uint32_t evdev_code) const {
  const xkb_keysym_t* syms = nullptr;
  // A count of 0 means the key has no symbol at this level; syms must not be read then.
  if (xkb_keymap_key_get_syms_by_level(keymap_.get(), evdev_code + kEvdevOffset, 0, 0, &syms) < 1) return std::nullopt;
  // Only the first symbol is returned, whereas find accepts a match on any symbol of the key.
  return syms[0];
}

}  // namespace parlix::platform

// The rigs' own keyboard on a Wayland compositor: a wlroots virtual keyboard with a whole
// keymap compiled from `parlix_rig_keyboard LAYOUT [VARIANT]`, so the seat has a keyboard and
// its layout (the user's, as far as the backend can tell). Reads commands on standard input,
// one a line, and answers "ok" or "error" once the compositor has handled them:
//   down KEYSYM / up KEYSYM   press or release the key that types the keysym (by name)
// The modifier state follows the keys, sent explicitly as wlroots needs it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace {

wl_seat* g_seat = nullptr;
zwp_virtual_keyboard_manager_v1* g_manager = nullptr;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g_seat)
    g_seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
    g_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}

// The keymap of `layout` (and `variant`, or none); null when there is no such layout.
xkb_keymap* compile_keymap(xkb_context* context, const char* layout, const char* variant) {
  xkb_rule_names names{};
  names.layout = layout;
  names.variant = variant;
  return xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

// A virtual keyboard on the compositor's seat; null, saying why, without one.
zwp_virtual_keyboard_v1* make_virtual_keyboard(wl_display* display) {
  wl_registry* registry = wl_display_get_registry(display);
  static const wl_registry_listener listener{on_global, on_global_remove};
  wl_registry_add_listener(registry, &listener, nullptr);
  wl_display_roundtrip(display);
  if (!g_seat || !g_manager) {
    std::fprintf(stderr, "the compositor has no virtual keyboard\n");
    return nullptr;
  }
  return zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(g_manager, g_seat);
}

// Hands the keyboard the whole keymap, and waits until the compositor has it.
bool send_keymap(wl_display* display, zwp_virtual_keyboard_v1* keyboard, xkb_keymap* keymap) {
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  const size_t size = std::strlen(text) + 1;
  const int fd = memfd_create("rig-keymap", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) return false;
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  close(fd);
  return wl_display_roundtrip(display) >= 0;
}

// The first key whose first level types the keysym `name`; 0 when none does.
xkb_keycode_t key_typing(xkb_keymap* keymap, const std::string& name) {
  const xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    for (int i = 0; i < count; ++i)
      if (syms[i] == sym) return code;
  }
  return 0;
}

// Presses or releases `code` with the modifiers that follow from it; false when the compositor
// went away.
bool send_key(wl_display* display, zwp_virtual_keyboard_v1* keyboard, xkb_state* state, xkb_keycode_t code, bool down,
              uint32_t time) {
  xkb_state_update_key(state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  zwp_virtual_keyboard_v1_key(keyboard, time, code - 8, down ? 1 : 0);
  zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                    xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                    xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                    xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
  return wl_display_roundtrip(display) >= 0;
}

void answer(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

// The commands on standard input, each answered, until it closes.
void serve_commands(wl_display* display, zwp_virtual_keyboard_v1* keyboard, xkb_keymap* keymap) {
  xkb_state* state = xkb_state_new(keymap);
  std::string command, name;
  uint32_t time = 1;
  while (std::cin >> command >> name) {
    const xkb_keycode_t code = key_typing(keymap, name);
    if (!code || (command != "down" && command != "up")) {
      answer("error");
      continue;
    }
    answer(send_key(display, keyboard, state, code, command == "down", time++) ? "ok" : "error");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: parlix_rig_keyboard LAYOUT [VARIANT]\n");
    return 2;
  }
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = compile_keymap(context, argv[1], argc > 2 ? argv[2] : nullptr);
  if (!keymap) {
    std::fprintf(stderr, "no such layout\n");
    return 1;
  }
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  zwp_virtual_keyboard_v1* keyboard = make_virtual_keyboard(display);
  if (!keyboard) return 1;
  if (!send_keymap(display, keyboard, keymap)) return 1;
  answer("ready");
  serve_commands(display, keyboard, keymap);
  wl_display_disconnect(display);
  return 0;
}

#pragma once
// The focused window on sway, from its tree over the IPC socket (SWAYSOCK): a Wayland window
// by its app id, an XWayland one by its WM_CLASS. The held modifiers come from `modifiers`
// (sway does not tell them).
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/linux/keys/paste_parts.h"

namespace parlix::platform {

std::unique_ptr<FocusReader> make_sway_focus(std::filesystem::path socket, std::unique_ptr<FocusReader> modifiers);

// The focused window in a tree as GET_TREE answers it (no class when it has none); the sight
// `no_window` when a workspace, an output or a container of windows has the focus, or nothing;
// nullopt when the text is no tree.
std::optional<Focus> focus_in_sway_tree(std::string_view tree);

}  // namespace parlix::platform

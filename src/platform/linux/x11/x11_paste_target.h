#pragma once
// Paste on an X11 desktop: the GTK clipboard, set on the GTK main thread, and key presses
// synthesised with XTest on a display connection of this object's own.
#include <memory>

#include "platform/linux/desktop/gtk_file_chooser.h"
#include "platform/linux/keys/paste_parts.h"
#include "platform/paste_target.h"

namespace parlix::platform {

// post: runs a task on the GTK main thread (the clipboard belongs to it).
std::shared_ptr<PasteTarget> make_x11_paste_target(PostToMain post);

// Under XWayland: the X window with the focus, where one has it; otherwise the focus is
// hidden (a Wayland window). The modifiers are those the X server sees.
std::unique_ptr<FocusReader> make_xwayland_focus();

}  // namespace parlix::platform

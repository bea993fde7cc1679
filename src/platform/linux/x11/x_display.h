#pragma once
// Xlib connections whose loss ends the facility on them, not the process. Xlib answers a
// connection that breaks (the X server ended: under a Wayland desktop, XWayland crashed or was
// restarted) by calling exit(); on a display opened here it only marks the display lost. Its user
// asks nothing more of it (a call that waits for an answer would wait for ever), fails with the
// reason and may open a new one.
#include <memory>

// Xlib's display, declared as Xlib.h does (its macros, None among them, stay out of includers).
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's own name for it
typedef struct _XDisplay Display;

namespace parlix::platform {

struct XDisplayCloser {
  void operator()(Display* display) const;
};
using XDisplayPtr = std::unique_ptr<Display, XDisplayCloser>;

// The display DISPLAY names; null when it cannot be opened.
XDisplayPtr open_x_display();

// Whether the connection broke: Xlib saw it, or the server has closed its end. Asked before
// the calls that wait for the server's answer. Any thread.
bool x_display_lost(Display* display);

}  // namespace parlix::platform

#pragma once
// Xlib connections whose loss ends the facility on them, not the process. Xlib answers a
// connection that breaks (the X server ended: under a Wayland desktop, XWayland crashed or was
// restarted) by calling exit(); on a display opened here it only marks the display lost. Its user
// asks nothing more of it (a call that waits for an answer would wait for ever), fails with the
// reason and may open a new one.
//
// A connect is bounded: an X server that takes a new connection and never answers it (a hung
// XWayland) makes the open fail after the bound, and later opens fail at once until that
// connect has ended; nothing waits on it, and no lock is held across it (Xlib connects only once
// the server answered a connection of XCB's, which takes none of Xlib's locks).
#include <chrono>
#include <memory>

// Xlib's display, declared as Xlib.h does (its macros, None among them, stay out of includers).
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's own name for it
typedef struct _XDisplay Display;

namespace parlix::platform {

struct XDisplayCloser {
  void operator()(Display* display) const;
};
using XDisplayPtr = std::unique_ptr<Display, XDisplayCloser>;

inline constexpr std::chrono::milliseconds kXConnectBound{3000};

// The display DISPLAY names; null when it cannot be opened, or not within `bound`.
XDisplayPtr open_x_display(std::chrono::milliseconds bound = kXConnectBound);

// Whether the connection broke: Xlib saw it, or the server has closed its end. Asked before
// the calls that wait for the server's answer. Any thread.
bool x_display_lost(Display* display);

}  // namespace parlix::platform

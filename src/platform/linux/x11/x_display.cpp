#include "platform/linux/x11/x_display.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/log.h"

namespace parlix::platform {
namespace {

struct OwnDisplay {
  std::atomic<bool> lost{false};
};

// The displays opened here. Recursive: a connection that breaks while it is being closed calls
// the handler on the closing thread, which holds the lock.
std::recursive_mutex g_mutex;
std::map<Display*, std::unique_ptr<OwnDisplay>> g_displays;
XIOErrorHandler g_previous = nullptr;

// Xlib's handler for every display of the process: ours are let go (the exit handler below
// follows); another's (GTK's own display, say) goes to the handler that was there before.
int on_io_error(Display* display) {
  {
    std::lock_guard lock(g_mutex);
    if (g_displays.contains(display)) {
      log::line("X11", "The connection to the X server {} was lost", DisplayString(display));
      return 0;
    }
  }
  return g_previous ? g_previous(display) : 0;
}

void on_io_error_exit(Display*, void* connection) { static_cast<OwnDisplay*>(connection)->lost = true; }

}  // namespace

void XDisplayCloser::operator()(Display* display) const {
  std::lock_guard lock(g_mutex);
  auto it = g_displays.find(display);
  if (it != g_displays.end() && it->second->lost) {
    // XCloseDisplay on a lost connection may wait for ever (for a thread that read from it when
    // it broke): its socket is closed and the little memory of the display is left.
    ::close(ConnectionNumber(display));
  } else {
    XCloseDisplay(display);
  }
  g_displays.erase(display);
}

XDisplayPtr open_x_display() {
  std::lock_guard lock(g_mutex);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  // Set again at each opening: a toolkit that set its own since then is chained, not lost.
  if (XIOErrorHandler current = XSetIOErrorHandler(on_io_error); current != on_io_error) g_previous = current;
  auto connection = std::make_unique<OwnDisplay>();
  XSetIOErrorExitHandler(display, on_io_error_exit, connection.get());
  g_displays[display] = std::move(connection);
  return XDisplayPtr(display);
}

bool x_display_lost(Display* display) {
  std::lock_guard lock(g_mutex);
  auto it = g_displays.find(display);
  if (it == g_displays.end()) return false;
  if (it->second->lost) return true;
  // A server that ended has closed its end of the socket. Xlib notices only at its next read,
  // and not every call survives noticing it there (a key map asked of a dead server crashes).
  pollfd end{ConnectionNumber(display), POLLRDHUP, 0};
  if (poll(&end, 1, 0) > 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) it->second->lost = true;
  return it->second->lost;
}

}  // namespace parlix::platform

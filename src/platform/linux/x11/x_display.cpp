#include "platform/linux/x11/x_display.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace parlix::platform {
namespace {

struct OwnDisplay {
  std::atomic<bool> lost{false};
};

// The displays opened here. Recursive: a connection that breaks while it is being closed calls
// the handler on the closing thread, which holds the lock. Never held across a connect.
std::recursive_mutex g_mutex;
std::map<Display*, std::unique_ptr<OwnDisplay>> g_displays;
XIOErrorHandler g_previous = nullptr;

// One connect at a time, each waited for up to its bound.
std::mutex g_opening;

// A connect on a thread of its own: the caller stops waiting at the bound, and a connect that
// answers later closes what it got.
struct Connect {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool abandoned = false;
  Display* display = nullptr;
};
// The connect given up on, while it still waits: no other one starts until it has ended, so a
// server that never answers costs one thread, not one for every question. Under g_opening.
std::shared_ptr<Connect> g_stuck;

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

// Whether the server answers a connection of its own. XCB is asked, not Xlib: Xlib holds its
// process-wide lock across its connect, and GDK's main loop waits on that lock.
bool server_answers() {
  xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
  const bool answers = xcb_connection_has_error(probe) == 0;
  xcb_disconnect(probe);
  return answers;
}

// XOpenDisplay has no time-out of its own: a server that takes the connection and never
// answers it holds the call for ever, and Xlib's lock with it. So the server is asked first on
// a connection that takes no lock, and Xlib connects only once it has answered; both on a
// thread nothing waits on past the bound.
Display* connect_within(std::chrono::milliseconds bound) {
  if (g_stuck) {
    std::lock_guard lock(g_stuck->mutex);
    if (!g_stuck->done) return nullptr;
    g_stuck.reset();
  }
  auto connect = std::make_shared<Connect>();
  std::thread([connect] {
    bool go_on = server_answers();
    {
      std::lock_guard lock(connect->mutex);
      go_on = go_on && !connect->abandoned;
    }
    Display* display = go_on ? XOpenDisplay(nullptr) : nullptr;
    std::lock_guard lock(connect->mutex);
    if (connect->abandoned && display) XCloseDisplay(display);
    if (!connect->abandoned) connect->display = display;
    connect->done = true;
    connect->done_changed.notify_all();
  }).detach();
  std::unique_lock lock(connect->mutex);
  if (connect->done_changed.wait_for(lock, bound, [&] { return connect->done; })) return connect->display;
  connect->abandoned = true;
  g_stuck = connect;
  log::line("X11", "The X server {} does not answer a new connection within {} ms", XDisplayName(nullptr),
            bound.count());
  return nullptr;
}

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

XDisplayPtr open_x_display(std::chrono::milliseconds bound) {
  Display* display = nullptr;
  {
    std::lock_guard opening(g_opening);
    display = connect_within(bound);
  }
  if (!display) return nullptr;
  std::lock_guard lock(g_mutex);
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

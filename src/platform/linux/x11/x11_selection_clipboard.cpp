/*
 * Puts text on the X selections from a connection that one background thread reads and answers on.
 * set_text() opens that connection when there is none, leaves the text and a request number under
 * mutex_, wakes the thread through an eventfd and waits for the outcome. The thread first obtains
 * a server time stamp with a property change, then claims the selections in own() and reports back
 * through answered_. From then on answer() serves the text to each client that asks, until another
 * owner takes over or the connection ends.
 */
#include "platform/linux/x11/x11_selection_clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/linux/x11/x_display.h"

namespace parlix::platform {
namespace {

constexpr auto kOwnWait = std::chrono::seconds(5);

int ignore_requestor_error(Display*, XErrorEvent*) { return 0; }

// Interned again for each connection, as atom numbers hold only within one run of an X server.
struct Atoms {
  Atom clipboard, targets, utf8, text_plain_utf8, text_plain, stamp;
};

class X11SelectionClipboard final : public ClipboardOwner {
 public:
  // The loop sleeps in poll() without a time-out, so the flag alone would not end it. The join
  // comes before the close because the thread uses display_ and wake_fd_ to its end.
  ~X11SelectionClipboard() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake();
      thread_.join();
    }
    close_connection();
  }

  std::expected<void, std::string> set_text(std::string_view text, Selection selection) override {
    std::unique_lock lock(mutex_);
    if (auto started = start_locked(); !started) return started;
    if (text.size() > max_text_)
      return std::unexpected(std::string("The clipboard could not be set: the text is too long for an X selection"));
    // Numbers let overlapping callers share an outcome. If requests 1 and 2 both arrive before the
    // thread wakes, wanted_ holds only the second text; answered_request_ then becomes 2, which
    // releases both waiters.
    const std::uint64_t request = ++requested_;
    wanted_ = Wanted{std::string(text), selection};
    lock.unlock();
    wake();
    lock.lock();
    // lost_ is part of the condition so that a broken connection ends the wait at once, not after
    // the full bound.
    if (!answered_.wait_for(lock, kOwnWait, [&] { return answered_request_ >= request || lost_; }))
      return std::unexpected(std::string("The clipboard could not be set: the X server did not answer"));
    if (lost_) return std::unexpected(std::string("The clipboard could not be set: the X connection was lost"));
    if (!owned_) return std::unexpected(std::string("The clipboard could not be set: the X server gave it to another"));
    return {};
  }

 private:
  struct Wanted {
    std::string text;
    Selection selection;
  };

  // A connection that was lost is replaced by a new one (the desktop may have started its X
  // server again); the text it served is gone with it.
  std::expected<void, std::string> start_locked() {
    if (thread_.joinable() && !lost_) return {};
    // Joining with mutex_ held cannot deadlock: once connection_lost() has released the mutex, the
    // thread does not take it again.
    if (thread_.joinable()) {
      // The thread has ended: it set lost_ as its last step.
      thread_.join();
      close_connection();
      lost_ = false;
      owned_ = false;
    }
    // Held as a raw pointer from here on, so close_connection() must apply XDisplayCloser itself.
    // After a failed open no thread is running, and the next set_text() tries again.
    display_ = open_x_display().release();
    if (!display_) return std::unexpected(std::string("The clipboard could not be set: no X display"));
    atoms_ = {XInternAtom(display_, "CLIPBOARD", False),   XInternAtom(display_, "TARGETS", False),
              XInternAtom(display_, "UTF8_STRING", False), XInternAtom(display_, "text/plain;charset=utf-8", False),
              XInternAtom(display_, "text/plain", False),  XInternAtom(display_, "PARLIX_STAMP", False)};
    // A requestor's window may be gone before the answer: its error must not end the process.
    XSetErrorHandler(ignore_requestor_error);
    // Never mapped: it exists to own the selections and to carry the stamp property.
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    // Without this mask no PropertyNotify would arrive, own() would not run and set_text() would
    // time out.
    XSelectInput(display_, window_, PropertyChangeMask);
    // A reply goes in one request; leave room for the request's own fields.
    max_text_ = static_cast<std::size_t>(XExtendedMaxRequestSize(display_) ? XExtendedMaxRequestSize(display_)
                                                                           : XMaxRequestSize(display_)) *
                    4 -
                256;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    XFlush(display_);
    // Started last, because the loop reads the display, window, atoms and descriptor without the
    // lock. They change again only after a join.
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  // Call only when the thread is not running. The fields are reset so that a second call does
  // nothing.
  void close_connection() {
    if (window_ && !x_display_lost(display_)) XDestroyWindow(display_, window_);
    window_ = 0;
    if (display_) XDisplayCloser{}(display_);
    display_ = nullptr;
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
  }

  // An eventfd adds up its writes and keeps them until read, so a wake sent before the thread
  // reaches poll() is not missed. Two wakes may give one read of 2, which is enough since wanted_
  // holds just the latest text.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }

  // The connection's thread: takes the wanted text, owns the selections, answers requests.
  void loop() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      // Xlib may already have read events into its own queue, where poll() on the socket cannot
      // see them. The queue is therefore emptied before each sleep.
      while (!x_display_lost(display_) && XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      if (x_display_lost(display_)) return connection_lost();
      XFlush(display_);
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & (POLLERR | POLLHUP)) return connection_lost();
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = read(wake_fd_, &count, sizeof count);
        take_wanted();
      }
    }
  }

  void connection_lost() {
    std::lock_guard lock(mutex_);
    lost_ = true;
    owned_ = false;
    answered_.notify_all();
  }

  // Ownership needs a time stamp of the server's: a property change on our window brings one.
  void take_wanted() {
    std::lock_guard lock(mutex_);
    if (!wanted_) return;
    // From here a newer set_text() can fill wanted_ again while this text waits for its stamp.
    pending_ = std::move(wanted_);
    pending_request_ = requested_;
    // Moving from an optional leaves it engaged, so it has to be cleared explicitly.
    wanted_.reset();
    // Appending zero bytes leaves the property's content alone, yet the server still reports the
    // change with its time.
    XChangeProperty(display_, window_, atoms_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case PropertyNotify:
        if (event.xproperty.window == window_ && event.xproperty.atom == atoms_.stamp) own(event.xproperty.time);
        break;
      case SelectionRequest: answer(event.xselectionrequest); break;
      case SelectionClear: {
        std::lock_guard lock(mutex_);
        // Only the clipboard counts for owned_; losing the primary selection changes nothing here.
        // text_ is kept in both cases.
        if (event.xselectionclear.selection == atoms_.clipboard) owned_ = false;
      } break;
      default: break;
    }
  }

  void own(Time time) {
    std::lock_guard lock(mutex_);
    // Two texts taken before the first stamp arrives cause two events: the first claims the newer
    // text, the second finds nothing pending.
    if (!pending_) return;
    text_ = std::move(pending_->text);
    XSetSelectionOwner(display_, atoms_.clipboard, window_, time);
    if (pending_->selection == Selection::clipboard_and_primary)
      XSetSelectionOwner(display_, XA_PRIMARY, window_, time);
    // XSetSelectionOwner reports no failure, and the server ignores a time older than the
    // selection's last change. Asking for the owner is what shows whether the claim held.
    owned_ = XGetSelectionOwner(display_, atoms_.clipboard) == window_;
    pending_.reset();
    answered_request_ = pending_request_;
    answered_.notify_all();
  }

  bool is_text_target(Atom target) const {
    return target == atoms_.utf8 || target == atoms_.text_plain_utf8 || target == atoms_.text_plain;
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Old clients ask with no property; the target's name is used then.
    const Atom property = request.property != None ? request.property : request.target;
    // None tells the requestor that the conversion was refused; it stays so for a target not
    // handled below.
    reply.property = None;
    if (request.target == atoms_.targets) {
      // For format 32 Xlib expects an array of longs, even where a long has 64 bits. Atom is an
      // unsigned long, so the array fits as it is.
      const Atom targets[] = {atoms_.targets, atoms_.utf8, atoms_.text_plain_utf8, atoms_.text_plain};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets), static_cast<int>(std::size(targets)));
      reply.property = property;
    } else if (is_text_target(request.target)) {
      std::lock_guard lock(mutex_);
      XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      reply.property = property;
    }
    // Sent after the property is written, so the requestor finds the data there when the event
    // arrives. An empty event mask directs it to the client that created the window.
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atoms atoms_{};
  // The largest text in bytes. The server states its limit in four-byte units: 65535 units would
  // give 65535 * 4 - 256 = 261884.
  std::size_t max_text_ = 0;
  int wake_fd_ = -1;

  // Guards the request and outcome fields that set_text() shares with the thread.
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<Wanted> wanted_;
  std::optional<Wanted> pending_;  // waiting for its time stamp
  std::string text_;               // what is served
  std::uint64_t requested_ = 0, pending_request_ = 0, answered_request_ = 0;
  bool owned_ = false;
  bool lost_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

// Opens nothing yet: the connection and the thread start with the first set_text().
std::unique_ptr<ClipboardOwner> make_x11_selection_clipboard() { return std::make_unique<X11SelectionClipboard>(); }

}  // namespace parlix::platform

/*
 * Pastes into the focused X11 window: it fills the GTK clipboard, reads which window has the focus
 * and which modifiers are held, and sends the key presses through XTest. The Xlib calls share one
 * connection, opened at first use and used under mutex_. The clipboard takes another path, as a
 * task posted to the GTK main thread that the caller waits for with a bound.
 */
#include "platform/linux/x11_paste_target.h"

#include <chrono>
#include <future>
#include <mutex>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include "base/try.h"

namespace parlix::platform {
namespace {

constexpr auto kClipboardWait = std::chrono::seconds(2);
// Bounds the climb from the focused window towards the root.
constexpr int kMaxDepth = 32;

int ignore_error(Display*, XErrorEvent*) { return 0; }

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

class X11PasteTarget final : public PasteTarget {
 public:
  explicit X11PasteTarget(PostToMain post) : post_(std::move(post)) {}

  std::expected<void, std::string> ready() override {
    std::lock_guard lock(mutex_);
    return connect();
  }

  HeldModifiers held_modifiers() override {
    std::lock_guard lock(mutex_);
    // Without a connection the result is a default HeldModifiers, so the caller gets no error from
    // here.
    if (!connect()) return {};
    Window root_back, child;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(display_.get(), DefaultRootWindow(display_.get()), &root_back, &child, &rx, &ry, &wx, &wy, &mask);
    // With Shift and Control down, the fields become false, true, false, true.
    return HeldModifiers{(mask & Mod4Mask) != 0, (mask & ShiftMask) != 0, (mask & Mod1Mask) != 0,
                         (mask & ControlMask) != 0};
  }

  std::optional<WindowClass> focused_window_class() override {
    std::lock_guard lock(mutex_);
    if (!connect()) return std::nullopt;
    Display* d = display_.get();
    // A window may go away while it is looked at; its error must not end the process.
    XSync(d, False);
    // The handler belongs to the whole process, not to this display. The sync before it lets
    // errors of earlier requests reach the previous handler.
    auto* previous = XSetErrorHandler(ignore_error);
    std::optional<WindowClass> found;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // The focus is often on a child of the top-level window that carries WM_CLASS.
    for (int depth = 0; depth < kMaxDepth && focus != None && focus != PointerRoot; ++depth) {
      XClassHint hint{};
      if (XGetClassHint(d, focus, &hint)) {
        found = WindowClass{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        break;
      }
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned int count = 0;
      // A failed query, as for a window that has just gone, ends the search with no class found.
      if (!XQueryTree(d, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      // The top-level window has been tried by now, and the root is not asked. For a focus on a
      // child without a class, the first round moves to its parent and the second reads the class
      // there.
      if (parent == root) break;
      focus = parent;
    }
    // Waits until the errors of the requests above have come in, while they are still ignored.
    XSync(d, False);
    XSetErrorHandler(previous);
    return found;
  }

  std::expected<void, std::string> set_clipboard(std::string_view text, Selection selection) override {
    // Shared with the task, which may run after this call has timed out and returned. The text is
    // copied for the same reason: the caller's view may be gone by then.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post_([done, copy = std::string(text), selection] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copy.data(), static_cast<gint>(copy.size()));
      if (selection == Selection::clipboard_and_primary)
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), copy.data(), static_cast<gint>(copy.size()));
      done->set_value();
    });
    // A time-out does not withdraw the task, so the clipboard may still change later.
    if (future.wait_for(kClipboardWait) != std::future_status::ready)
      return std::unexpected(std::string("The clipboard could not be set: the main thread did not answer"));
    return {};
  }

  std::expected<void, std::string> press_escape() override { return press({XK_Escape}); }
  std::expected<void, std::string> press_paste(PasteKeys keys) override {
    switch (keys) {
      case PasteKeys::ctrl_v: return press({XK_Control_L, XK_v});
      case PasteKeys::ctrl_shift_v: return press({XK_Control_L, XK_Shift_L, XK_v});
      case PasteKeys::shift_insert: return press({XK_Shift_L, XK_Insert});
    }
    // Reached only by a value outside the enumerators, which is treated as Ctrl+V.
    return press({XK_Control_L, XK_v});
  }

 private:
  // The caller holds mutex_. display_ is set only once XTest is found, so after a failure the
  // local pointer closes the connection and the next call starts afresh.
  std::expected<void, std::string> connect() {
    if (display_) return {};
    DisplayPtr d(XOpenDisplay(nullptr));
    if (!d) return std::unexpected(std::string("no X11 display"));
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(d.get(), &event_base, &error_base, &major, &minor))
      return std::unexpected(std::string("the X server has no XTest extension"));
    display_ = std::move(d);
    return {};
  }

  // Presses the keys in order, then releases them in reverse order.
  std::expected<void, std::string> press(std::initializer_list<KeySym> keys) {
    std::lock_guard lock(mutex_);
    TRY(connect());
    // All codes are looked up before the first press, so a key missing from the map cannot leave a
    // modifier held down.
    std::vector<KeyCode> codes;
    for (KeySym sym : keys) {
      const KeyCode code = XKeysymToKeycode(display_.get(), sym);
      if (code == 0) return std::unexpected("No key code for " + std::string(XKeysymToString(sym)));
      codes.push_back(code);
    }
    for (KeyCode code : codes) XTestFakeKeyEvent(display_.get(), code, True, CurrentTime);
    // Ctrl+Shift+V goes down as Control, Shift, V and comes up as V, Shift, Control, so the
    // modifiers span the whole V stroke.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display_.get(), *it, False, CurrentTime);
    // Xlib buffers requests; without the flush the keys could stay unsent until a later call. It
    // does not wait for the server to process them.
    XFlush(display_.get());
    return {};
  }

  PostToMain post_;
  std::mutex mutex_;
  DisplayPtr display_;
};

}  // namespace

std::shared_ptr<PasteTarget> make_x11_paste_target(PostToMain post) {
  return std::make_shared<X11PasteTarget>(std::move(post));
}

}  // namespace parlix::platform

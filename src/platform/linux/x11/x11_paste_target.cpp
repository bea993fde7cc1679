#include "platform/linux/x11/x11_paste_target.h"

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include "base/try.h"
#include "platform/linux/x11/x_display.h"

namespace parlix::platform {
namespace {

constexpr auto kClipboardWait = std::chrono::seconds(2);
constexpr int kMaxDepth = 32;

// Its own function, not the X selection's: restoring the handler compares against it.
int ignore_focus_error(Display*, XErrorEvent*) { return 0; }

// One display connection for the keys and the focus, used under its lock. One that was lost is
// replaced at the next use: the desktop may have started its X server again.
struct X11Connection {
  std::expected<void, std::string> connect() {
    if (display && !x_display_lost(display.get())) return {};
    display.reset();
    XDisplayPtr d = open_x_display();
    if (!d) return std::unexpected(std::string("no X11 display"));
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(d.get(), &event_base, &error_base, &major, &minor))
      return std::unexpected(std::string("the X server has no XTest extension"));
    display = std::move(d);
    return {};
  }

  std::mutex mutex;
  XDisplayPtr display;
};

class X11Focus final : public FocusReader {
 public:
  X11Focus(std::shared_ptr<X11Connection> x, FocusSight without_class) : x_(std::move(x)), without_(without_class) {}

  HeldModifiers held_modifiers() override {
    std::lock_guard lock(x_->mutex);
    if (!x_->connect()) return {};
    Display* d = x_->display.get();
    Window root_back, child;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root_back, &child, &rx, &ry, &wx, &wy, &mask);
    return HeldModifiers{(mask & Mod4Mask) != 0, (mask & ShiftMask) != 0, (mask & Mod1Mask) != 0,
                         (mask & ControlMask) != 0};
  }

  Focus focus() override {
    auto found = window_class();
    if (!found) return {without_, std::nullopt};
    return {FocusSight::known, std::move(found)};
  }

 private:
  std::optional<WindowClass> window_class() {
    std::lock_guard lock(x_->mutex);
    if (!x_->connect()) return std::nullopt;
    Display* d = x_->display.get();
    // A window may go away while it is looked at; its error must not end the process.
    XSync(d, False);
    auto* previous = XSetErrorHandler(ignore_focus_error);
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
      if (!XQueryTree(d, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root) break;
      focus = parent;
    }
    XSync(d, False);
    // The handler is the process's: one set meanwhile (the X selection's owner) stays.
    if (auto* current = XSetErrorHandler(previous); current != ignore_focus_error) XSetErrorHandler(current);
    return found;
  }

  std::shared_ptr<X11Connection> x_;
  FocusSight without_;
};

class XTestKeys final : public KeySender {
 public:
  explicit XTestKeys(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {}

  std::expected<void, std::string> ready() override {
    std::lock_guard lock(x_->mutex);
    return x_->connect();
  }

  // Presses the keys in order, then releases them in reverse order.
  std::expected<void, std::string> press(std::span<const KeySym> keys) override {
    std::lock_guard lock(x_->mutex);
    TRY(x_->connect());
    Display* d = x_->display.get();
    std::vector<KeyCode> codes;
    for (KeySym sym : keys) {
      const KeyCode code = XKeysymToKeycode(d, sym);
      if (code == 0) return std::unexpected("No key code for " + std::string(XKeysymToString(sym)));
      codes.push_back(code);
    }
    for (KeyCode code : codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    XSync(d, False);
    // Keys written to a connection that broke were never sent.
    if (x_display_lost(d)) return std::unexpected(std::string("the X connection was lost"));
    return {};
  }

  std::string_view name() const override { return "XTest"; }

 private:
  std::shared_ptr<X11Connection> x_;
};

// The GTK clipboard of the process's display, set on the GTK main thread.
class GtkClipboardOwner final : public ClipboardOwner {
 public:
  explicit GtkClipboardOwner(PostToMain post) : post_(std::move(post)) {}

  std::expected<void, std::string> set_text(std::string_view text, Selection selection) override {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post_([done, copy = std::string(text), selection] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copy.data(), static_cast<gint>(copy.size()));
      if (selection == Selection::clipboard_and_primary)
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), copy.data(), static_cast<gint>(copy.size()));
      done->set_value();
    });
    if (future.wait_for(kClipboardWait) != std::future_status::ready)
      return std::unexpected(std::string("The clipboard could not be set: the main thread did not answer"));
    return {};
  }

 private:
  PostToMain post_;
};

}  // namespace

std::shared_ptr<PasteTarget> make_x11_paste_target(PostToMain post) {
  auto x = std::make_shared<X11Connection>();
  return combine_paste_parts({std::make_unique<GtkClipboardOwner>(std::move(post)), std::make_unique<XTestKeys>(x),
                              std::make_unique<X11Focus>(x, FocusSight::known)});
}

std::unique_ptr<FocusReader> make_xwayland_focus() {
  return std::make_unique<X11Focus>(std::make_shared<X11Connection>(), FocusSight::hidden);
}

}  // namespace parlix::platform

/*
 * Watches the keyboard of an X session and suppresses chosen chords for other programs. Each
 * start() opens its own display connection and hands it to a watch, which grabs the chords,
 * selects raw key events on the root window and then starts a thread. That thread turns events
 * into key symbols, tracks the held modifiers and calls the handler, so the handler runs on the
 * watch's thread. The display is used by one thread at a time: the constructor, then the thread,
 * then the destructor after the join.
 */
#include "platform/linux/x11/x11_global_keys.h"

#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include "base/log.h"
#include "platform/linux/x11/x_display.h"

namespace parlix::platform {
namespace {

// Searched in both directions, so no key number and no symbol may appear twice. The size must
// match the rows: a missing row would be filled with {0, 0}, and symbol 0 would then be taken for
// key 0, which is the letter a.
constexpr std::array<std::pair<std::uint16_t, unsigned long>, 52> kX11Keys{{
    {49, XK_space}, {36, XK_Return}, {53, XK_Escape}, {48, XK_Tab}, {122, XK_F1}, {120, XK_F2}, {99, XK_F3},
    {118, XK_F4},   {96, XK_F5},     {97, XK_F6},     {98, XK_F7},  {100, XK_F8}, {101, XK_F9}, {109, XK_F10},
    {103, XK_F11},  {111, XK_F12},   {0, XK_a},       {11, XK_b},   {8, XK_c},    {2, XK_d},    {14, XK_e},
    {3, XK_f},      {5, XK_g},       {4, XK_h},       {34, XK_i},   {38, XK_j},   {40, XK_k},   {37, XK_l},
    {46, XK_m},     {45, XK_n},      {31, XK_o},      {35, XK_p},   {12, XK_q},   {15, XK_r},   {1, XK_s},
    {17, XK_t},     {32, XK_u},      {9, XK_v},       {13, XK_w},   {7, XK_x},    {16, XK_y},   {6, XK_z},
    {29, XK_0},     {18, XK_1},      {19, XK_2},      {20, XK_3},   {21, XK_4},   {23, XK_5},   {22, XK_6},
    {26, XK_7},     {28, XK_8},      {25, XK_9},
}};

// A grab another client holds is refused with BadAccess; counted here instead of ending the
// process through Xlib's default handler.
std::atomic<int> g_grab_errors{0};
int count_grab_error(Display*, XErrorEvent*) {
  ++g_grab_errors;
  return 0;
}

// Which modifier a key symbol is, as a member of KeyModifiers.
bool KeyModifiers::*x11_modifier_of(KeySym sym) {
  // The result is a pointer to member, so handle() can set the flag without a second switch. Left
  // and right keys share one flag, and AltGr counts as option.
  switch (sym) {
    case XK_Super_L:
    case XK_Super_R:
    case XK_Meta_L:
    case XK_Meta_R: return &KeyModifiers::cmd;
    case XK_Shift_L:
    case XK_Shift_R: return &KeyModifiers::shift;
    case XK_Control_L:
    case XK_Control_R: return &KeyModifiers::ctrl;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_ISO_Level3_Shift: return &KeyModifiers::option;
    default: return nullptr;
  }
}

// The modifier bits a grab is made with: cmd and shift give Mod4Mask | ShiftMask, 0x40 | 0x01 =
// 0x41.
unsigned int x_mask(const KeyModifiers& m) {
  return (m.cmd ? Mod4Mask : 0u) | (m.shift ? ShiftMask : 0u) | (m.ctrl ? ControlMask : 0u) |
         (m.option ? Mod1Mask : 0u);
}

class X11KeyWatch final : public KeyWatch {
 public:
  X11KeyWatch(XDisplayPtr display, int xi_opcode, const std::vector<KeyChord>& grabs, KeyHandler handler)
      : display_(std::move(display)), xi_opcode_(xi_opcode), handler_(std::move(handler)) {
    // Without a pipe the watch still works: run() then polls the display alone and notices the
    // stop flag at its next timeout.
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    for (const auto& chord : grabs) {
      const KeyCode code = XKeysymToKeycode(d, keysym_for_key(chord.key));
      if (code == 0) {
        log::line("HOTKEYS", "No key code for virtual key {}: observed only", chord.key);
        continue;
      }
      // Brings in the errors of earlier requests first, so they go to the former handler and are
      // not counted as refused grabs.
      XSync(d, False);
      g_grab_errors = 0;
      auto* previous = XSetErrorHandler(count_grab_error);
      // A grab matches the modifier state exactly, and Caps Lock and Num Lock (usually Mod2) are
      // part of that state. Ctrl (4) is therefore grabbed as 4, 6, 20 and 22, or the chord would
      // slip through with a lock on.
      for (unsigned int extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
        XGrabKey(d, code, x_mask(chord.modifiers) | extra, root, False, GrabModeAsync, GrabModeAsync);
        // Noted even if the server refuses it; ungrabbing a key this client does not hold has no
        // effect.
        grabbed_.emplace_back(code, x_mask(chord.modifiers) | extra);
      }
      // XGrabKey only queues a request. This waits until the server has handled all four, so that
      // a refusal arrives while the counting handler is still installed.
      XSync(d, False);
      XSetErrorHandler(previous);
      if (g_grab_errors > 0)
        log::line("HOTKEYS", "Key {} is grabbed by another program: observed only, not suppressed", chord.key);
    }
    // Raw events selected on the root window arrive whichever window has the focus, so a chord
    // whose grab was refused is still seen.
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof(mask_bits), mask_bits};
    XISelectEvents(d, root, &mask, 1);
    XSync(d, False);
    thread_ = std::thread([this] { run(); });
  }

  std::string_view source() const override { return "X11"; }

  ~X11KeyWatch() override {
    // Set before the byte is written, so the thread finds it true when the pipe wakes it.
    stopping_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    // Nothing is asked of a lost connection: Xlib would wait for its answer for ever.
    if (!x_display_lost(display_.get())) {
      const Window root = DefaultRootWindow(display_.get());
      for (auto [code, mods] : grabbed_) XUngrabKey(display_.get(), code, mods, root);
      XSync(display_.get(), False);
    }
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

 private:
  void run() {
    Display* d = display_.get();
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_) {
      if (x_display_lost(d)) return connection_lost();
      // Xlib may already hold events it has read from the socket. Polling first would then sleep
      // although there is work to do.
      if (XPending(d) == 0) {
        // The timeout bounds how long a stop can go unnoticed without the pipe, and lets the
        // lost-connection test run at intervals.
        if (poll(fds, wake_[0] >= 0 ? 2 : 1, 200) < 0) continue;
        if (stopping_) break;
        // The socket can wake without a complete event for us; XNextEvent would then block and no
        // longer see the stop flag.
        if (XPending(d) == 0) continue;
      }
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == KeyRelease) {
        // While a grabbed chord is held the keyboard is grabbed and releases come as core
        // events only; a release seen twice is harmless (the gestures ignore a second one).
        handle(XkbKeycodeToKeysym(d, static_cast<KeyCode>(event.xkey.keycode), 0, 0), false, false);
        continue;
      }
      XGenericEventCookie* cookie = &event.xcookie;
      // XGetEventData comes last in the test, so whenever the loop goes on from here there is no
      // event data to free. The core KeyPress of a grabbed chord is dropped here too: presses are
      // taken from the raw events.
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(d, cookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      const bool down = cookie->evtype == XI_RawKeyPress;
      const bool repeat = (raw->flags & XIKeyRepeat) != 0;
      // Group 0, level 0 is the key's symbol without Shift in the first layout, so R gives r
      // whether Shift is held or not.
      const KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(raw->detail), 0, 0);
      // raw points into the cookie's data, so everything needed from it is copied out before this.
      XFreeEventData(d, cookie);
      handle(sym, down, repeat);
    }
  }

  // The keys held when the X server went are let go, so a push-to-talk held then ends.
  void connection_lost() {
    log::line("HOTKEYS", "Keyboard watch ends: the connection to the X server was lost");
    // With no modifier held there is no change to report.
    if (held_ == KeyModifiers{}) return;
    held_ = {};
    if (handler_.on_modifiers) handler_.on_modifiers(held_);
  }

  // Modifiers change held_ and are reported only when the state differs, which also absorbs a
  // release seen twice. Ctrl then R gives on_modifiers with ctrl set, then on_key(15, ctrl, down).
  // Other keys are passed on each time, also as kUnknownKey when the table lacks them.
  void handle(KeySym sym, bool down, bool repeat) {
    if (auto member = x11_modifier_of(sym)) {
      if (repeat) return;
      KeyModifiers next = held_;
      next.*member = down;
      if (next == held_) return;
      held_ = next;
      if (handler_.on_modifiers) handler_.on_modifiers(held_);
      return;
    }
    if (handler_.on_key) handler_.on_key(key_for_keysym(sym), held_, down, repeat);
  }

  XDisplayPtr display_;
  int xi_opcode_;
  KeyHandler handler_;
  KeyModifiers held_;
  std::vector<std::pair<KeyCode, unsigned int>> grabbed_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class X11GlobalKeys final : public GlobalKeys {
 public:
  std::string backend() const override { return "X11 (XInput 2, with key grabs)"; }
  std::expected<std::unique_ptr<KeyWatch>, std::string> start(std::vector<KeyChord> grabs,
                                                              KeyHandler handler) override {
    XDisplayPtr d = open_x_display();
    if (!d) return std::unexpected(std::string("no X11 display"));
    int opcode = 0, event = 0, error = 0;
    // The opcode is assigned by the server at run time; run() needs it to tell XInput events from
    // those of other extensions.
    if (!XQueryExtension(d.get(), "XInputExtension", &opcode, &event, &error))
      return std::unexpected(std::string("the X server has no XInput extension"));
    // Tells the server which XInput 2 version this client speaks, which has to happen before the
    // watch selects events.
    int major = 2, minor = 2;
    if (XIQueryVersion(d.get(), &major, &minor) != Success)
      return std::unexpected(std::string("the X server has no XInput 2"));
    return std::make_unique<X11KeyWatch>(std::move(d), opcode, std::move(grabs), std::move(handler));
  }
};

}  // namespace

// Gives 0, which is X's NoSymbol, for a key outside the table.
unsigned long keysym_for_key(std::uint16_t key) {
  for (const auto& [code, sym] : kX11Keys)
    if (code == key) return sym;
  return 0;
}

std::uint16_t key_for_keysym(unsigned long keysym) {
  // The table holds lower-case letters only, so capitals are folded first: XK_R, 0x52, becomes
  // 0x72, XK_r, and is found as key 15.
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  for (const auto& [code, sym] : kX11Keys)
    if (sym == keysym) return code;
  return kUnknownKey;
}

std::shared_ptr<GlobalKeys> make_x11_global_keys() { return std::make_shared<X11GlobalKeys>(); }

}  // namespace parlix::platform

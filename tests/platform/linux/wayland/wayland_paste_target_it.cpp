// Paste on Wayland against a real compositor: a headless sway with XWayland, started as a user
// of its own (sway will not run as root), the rigs' own virtual keyboard giving its seat a
// keyboard and a layout, and GTK windows, Wayland-native and XWayland, that write down what is
// pasted into them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "platform/linux/wayland/wayland_paste_target.h"
#include "platform/linux/x11/x11_selection_clipboard.h"
#include "recording/clipboard.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/read_file.h"
#include "support/shell_command.h"
#include "support/sway_rig.h"
#include "support/temp_home.h"

namespace parlix::platform {
namespace {

using namespace std::chrono_literals;
using testing::installed;
using testing::ScopedEnvVars;
using testing::SwayOptions;
using testing::SwayRig;
namespace fs = std::filesystem;

// Generous: a loaded two-core machine starts a compositor and GTK slowly.
constexpr auto kStartWait = 90s;
constexpr auto kPasteWait = 60s;

class SwayPasteIt : public testing::TempHome {
 protected:
  void SetUp() override {
    PARLIX_REQUIRE_SERVICE(installed("sway") && installed("Xwayland") && installed("xhost"),
                           "sway with XWayland (and xhost)");
    rig_ = std::make_unique<SwayRig>(root(), SwayOptions{});
    ASSERT_TRUE(rig_->error().empty()) << rig_->error();
    rig_->enter(env_);
    env_.set("NO_AT_BRIDGE", "1");
    logs_ = std::make_shared<testing::LogLines>();
    log::set_sink([logs = logs_](std::string_view line) { logs->add(std::string(line)); });
  }
  void TearDown() override {
    log::set_sink(nullptr);
    windows_.clear();
    keyboard_.reset();
    rig_.reset();
  }

  // The rigs' keyboard with the user's layout; the seat has a keyboard from then on.
  void start_keyboard(const std::string& layout, const std::string& variant) {
    keyboard_ = std::make_unique<testing::ChildProcess>(testing::built_program("parlix_rig_keyboard"),
                                                        std::vector<std::string>{layout, variant});
    ASSERT_EQ(keyboard_->read_line(kStartWait), "ready") << "the rig's keyboard did not start";
  }

  // A GTK window named `name` on Wayland itself or through XWayland, focused once it shows.
  fs::path open_window(const std::string& name, const std::string& backend) {
    const fs::path file = root() / (name + ".txt");
    env_.set("GDK_BACKEND", backend);
    windows_.push_back(std::make_unique<testing::ChildProcess>(testing::built_program("parlix_paste_probe"),
                                                               std::vector<std::string>{name, file.string()}));
    EXPECT_EQ(windows_.back()->read_line(kStartWait), "shown") << name << " did not show";
    EXPECT_TRUE(testing::eventually([&] { return rig_->focused(name); }, kStartWait)) << name << " has no focus";
    return file;
  }

  void focus(const std::string& criteria, const std::string& name) {
    rig_->swaymsg(fmt::format("'{} focus'", criteria));
    ASSERT_TRUE(testing::eventually([&] { return rig_->focused(name); }, kStartWait)) << name << " has no focus";
  }

  enum class Sight { tree, hidden };
  // sway as it is, or a desktop that tells nothing of the focus (GNOME or KDE with their
  // Wayland windows): no tree and no XWayland focus either.
  WaylandPasteEnvironment sway_environment(Sight sight) const {
    WaylandPasteEnvironment e;
    e.desktop = Desktop::sway;
    e.x_display = sight == Sight::tree;
    if (sight == Sight::tree) e.sway_socket = rig_->sway_socket();
    // Whatever this machine's /dev/uinput allows, these rigs send keys through the compositor.
    e.uinput = root() / "no-uinput";
    return e;
  }

  std::unique_ptr<SwayRig> rig_;
  ScopedEnvVars env_;
  std::shared_ptr<testing::LogLines> logs_;
  std::unique_ptr<testing::ChildProcess> keyboard_;
  std::vector<std::unique_ptr<testing::ChildProcess>> windows_;
};

TEST_F(SwayPasteIt, PastesIntoWaylandAndXWaylandWindowsInTheUsersLayout) {
  // Dvorak: the "v" of Ctrl+V is the key where US layouts have "."; a paste that pressed the
  // US key would send Ctrl+E.
  start_keyboard("us", "dvorak");
  auto target = make_wayland_paste_target(sway_environment(Sight::tree));
  ASSERT_TRUE(target->ready()) << target->ready().error();
  clipboard::DesktopPaster paster(*target, real_clock());

  // No window yet: sway's empty workspace has the focus, so the paste fails before its keys,
  // and the text stays on the clipboard for the user.
  const auto nowhere = paster.paste_at_cursor("to nobody");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), kNoFocusedWindow);
  EXPECT_EQ(testing::shell_command("timeout 10 wl-paste -n"), "to nobody");

  const fs::path native = open_window("parlix-probe-native", "wayland");
  const std::string first = "h\u00e9llo from a Wayland window";
  ASSERT_TRUE(paster.paste_at_cursor(first));
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(native) == first; }, kPasteWait))
      << "the Wayland window has: " << testing::read_file(native);
  EXPECT_TRUE(logs_->has("[CLIPBOARD] Pasted with Ctrl+V"));
  EXPECT_EQ(testing::shell_command("timeout 10 wl-paste -n"), first);

  const fs::path x = open_window("parlix-probe-x", "x11");
  const std::string second = "and one through XWayland";
  ASSERT_TRUE(paster.paste_at_cursor(second));
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(x) == second; }, kPasteWait))
      << "the XWayland window has: " << testing::read_file(x);

  // Back to the first window: the focus is asked at each paste.
  focus("[app_id=\"parlix-probe-native\"]", "parlix-probe-native");
  const std::string third = " (again)";
  ASSERT_TRUE(paster.paste_at_cursor(third));
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(native) == first + third; }, kPasteWait))
      << "the Wayland window has: " << testing::read_file(native);
  EXPECT_EQ(testing::read_file(x), second);
}

// A seat with no keyboard at all (a headless session, a machine whose only keyboard is
// remote): the paste's own keyboard is the seat's first, and the first paste of the run arrives,
// in a Wayland window and an XWayland one, whether the window was there before the paste's
// keyboard or came after it.
TEST_F(SwayPasteIt, TheFirstPasteArrivesOnASeatWithoutAKeyboard) {
  int run = 0;
  for (const std::string backend : {"wayland", "x11"}) {
    for (const bool window_first : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, the window {}", backend, window_first ? "first" : "second"));
      if (run++ > 0) {
        // A new sway for each: this one's seat has the paste's keyboard now.
        windows_.clear();
        rig_.reset();
        rig_ = std::make_unique<SwayRig>(root() / fmt::format("sway-{}", run), SwayOptions{});
        ASSERT_TRUE(rig_->error().empty()) << rig_->error();
        rig_->enter(env_);
      }
      const std::string name = fmt::format("parlix-probe-first-{}", run);
      fs::path file;
      if (window_first) file = open_window(name, backend);
      auto target = make_wayland_paste_target(sway_environment(Sight::tree));
      clipboard::DesktopPaster paster(*target, real_clock());
      if (!window_first) file = open_window(name, backend);
      const std::string text = "the first paste, through " + backend;
      ASSERT_TRUE(paster.paste_at_cursor(text));
      EXPECT_TRUE(testing::eventually([&] { return testing::read_file(file) == text; }, kPasteWait))
          << "the window has: " << testing::read_file(file);
    }
  }
}

TEST_F(SwayPasteIt, WithTheFocusUnknownShiftInsertPastesInWindowsAndTerminals) {
  start_keyboard("us", "");
  // No tree to read: the focus is hidden, as on GNOME or KDE.
  auto target = make_wayland_paste_target(sway_environment(Sight::hidden));
  clipboard::DesktopPaster paster(*target, real_clock());

  const fs::path native = open_window("parlix-probe-native", "wayland");
  ASSERT_TRUE(paster.paste_at_cursor("into GTK"));
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(native) == "into GTK"; }, kPasteWait))
      << "the Wayland window has: " << testing::read_file(native);
  EXPECT_TRUE(logs_->has(
      "[CLIPBOARD] Pasted with Shift+Insert (primary selection set as well; the focused window is not known)"));
  EXPECT_EQ(testing::shell_command("timeout 10 wl-paste -n"), "into GTK");
  EXPECT_EQ(testing::shell_command("timeout 10 wl-paste -p -n"), "into GTK");

  if (!installed("xterm")) return;
  // xterm pastes the primary selection with Shift+Insert; its raw-mode reader keeps the bytes.
  const fs::path typed = root() / "typed";
  const std::string text = "into xterm";
  const std::string script = fmt::format("stty raw -echo; head -c {} > '{}'", text.size(), typed.string());
  windows_.push_back(std::make_unique<testing::ChildProcess>(
      "/usr/bin/xterm", std::vector<std::string>{"-class", "parlix-probe-xterm", "-e", "sh", "-c", script}));
  ASSERT_TRUE(testing::eventually([&] { return rig_->focused("parlix-probe-xterm"); }, kStartWait))
      << "xterm has no focus";
  ASSERT_TRUE(paster.paste_at_cursor(text));
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(typed) == text; }, kPasteWait))
      << "xterm got: " << testing::read_file(typed);
}

TEST_F(SwayPasteIt, DataControlSetsTheClipboardAloneOrWithThePrimarySelection) {
  auto target = make_wayland_paste_target(sway_environment(Sight::tree));
  ASSERT_TRUE(target->set_clipboard("both", Selection::clipboard_and_primary));
  EXPECT_EQ(testing::shell_command("timeout 10 wl-paste -n"), "both");
  EXPECT_EQ(testing::shell_command("timeout 10 wl-paste -p -n"), "both");
  ASSERT_TRUE(target->set_clipboard("clipboard only", Selection::clipboard));
  EXPECT_EQ(testing::shell_command("timeout 10 wl-paste -n"), "clipboard only");
  EXPECT_EQ(testing::shell_command("timeout 10 wl-paste -p -n"), "both");
  // Another client takes the clipboard; the next paste takes it back.
  ASSERT_EQ(std::system("printf other | timeout 10 wl-copy"), 0);
  EXPECT_TRUE(
      testing::eventually([] { return testing::shell_command("timeout 10 wl-paste -n") == "other"; }, kPasteWait));
  ASSERT_TRUE(target->set_clipboard("mine again", Selection::clipboard));
  EXPECT_EQ(testing::shell_command("timeout 10 wl-paste -n"), "mine again");
}

// A headless mutter with XWayland on a session bus of its own, and a remote-desktop session
// of the test's on mutter's own interface: its keys give the seat a keyboard, so the focused
// window gets the clipboard.
class MutterRig {
 public:
  explicit MutterRig(const fs::path& folder) : runtime_(folder / "mutter-run") {
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    start_mutter();
    if (!wait_for_xwayland()) {
      error_ = "mutter did not start within its wait (its log: " + log_file().string() + ")";
      return;
    }
    if (!connect_to_bus()) return;
    start_remote_desktop();
  }

  ~MutterRig() {
    if (bus_) g_object_unref(bus_);
    if (pid_ > 0) {
      // The bus daemon, mutter and XWayland are one process group.
      ::kill(-pid_, SIGTERM);
      if (!testing::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 20s)) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  const std::string& error() const { return error_; }
  fs::path runtime() const { return runtime_; }
  const std::string& x_display() const { return x_display_; }
  const fs::path& x_authority() const { return x_authority_; }

  // Presses the keys in order and releases them in reverse, as the desktop's own keyboard.
  bool press(std::initializer_list<std::uint32_t> keysyms) {
    std::vector<std::uint32_t> keys(keysyms);
    bool ok = true;
    for (auto key : keys) ok = ok && notify(key, true);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) ok = ok && notify(*it, false);
    return ok;
  }

 private:
  fs::path bus_file() const { return runtime_ / "bus"; }
  fs::path log_file() const { return runtime_ / "mutter.log"; }

  // Headless mutter with XWayland on a session bus of its own (dbus-run-session), whose address
  // it writes to bus_file(), logging to log_file(); in a process group of its own.
  void start_mutter() {
    const std::string command = fmt::format(
        "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '{0}.part' && mv '{0}.part' '{0}' && "
        "exec mutter --headless --wayland --virtual-monitor 1024x768 --wayland-display=wayland-parlix",
        bus_file().string());
    const std::string log = log_file().string();
    std::vector<std::string> env{"HOME=" + runtime_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                                 "PATH=/usr/bin:/bin", "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      const char* argv[] = {"dbus-run-session", "--", "sh", "-c", command.c_str(), nullptr};
      ::execve("/usr/bin/dbus-run-session", const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
  }

  // XWayland is up once mutter names its display: takes the display and its authority file.
  bool wait_for_xwayland() {
    std::string found;
    const bool up = testing::eventually(
        [&] {
          const std::string text = testing::read_file(log_file());
          const auto at = text.find("Using public X11 display ");
          if (at == std::string::npos || !fs::exists(bus_file())) return false;
          found = text.substr(at + 25, text.find(',', at) - at - 25);
          return true;
        },
        kStartWait);
    if (!up) return false;
    x_display_ = found;
    for (const auto& entry : fs::directory_iterator(runtime_))
      if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth")) x_authority_ = entry.path();
    return true;
  }

  bool connect_to_bus() {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(testing::read_file(bus_file()).c_str(),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &error);
    if (bus_) return true;
    error_ = std::string("no connection to mutter's bus: ") + error->message;
    g_error_free(error);
    return false;
  }

  // A started remote-desktop session, through which press() sends its keys.
  void start_remote_desktop() {
    // mutter takes its names on the bus a moment after XWayland is up.
    testing::eventually(
        [&] {
          GVariant* session =
              call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr);
          if (!session) return false;
          const char* path = nullptr;
          g_variant_get(session, "(&o)", &path);
          session_ = path;
          g_variant_unref(session);
          return true;
        },
        kStartWait);
    if (session_.empty() || !call(session_, "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr))
      error_ = "mutter made no remote-desktop session";
  }

  bool notify(std::uint32_t keysym, bool down) {
    GVariant* done = call(session_, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                          g_variant_new("(ub)", keysym, down));
    if (done) g_variant_unref(done);
    return done != nullptr;
  }
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
    return g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", path.c_str(), interface, method,
                                       parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
  }

  fs::path runtime_;
  pid_t pid_ = -1;
  std::string error_;
  std::string x_display_;
  fs::path x_authority_;
  GDBusConnection* bus_ = nullptr;
  std::string session_;
};

class MutterPasteIt : public testing::TempHome {
 protected:
  void SetUp() override {
    PARLIX_REQUIRE_SERVICE(installed("mutter") && installed("Xwayland") && installed("dbus-run-session"),
                           "mutter with XWayland");
    rig_ = std::make_unique<MutterRig>(root());
    ASSERT_TRUE(rig_->error().empty()) << rig_->error();
    env_.set("XDG_RUNTIME_DIR", rig_->runtime().string());
    env_.set("WAYLAND_DISPLAY", "wayland-parlix");
    env_.set("DISPLAY", rig_->x_display());
    env_.set("XAUTHORITY", rig_->x_authority().string());
    env_.set("GDK_BACKEND", "wayland");
    env_.set("NO_AT_BRIDGE", "1");
  }
  void TearDown() override {
    window_.reset();
    rig_.reset();
  }
  std::unique_ptr<MutterRig> rig_;
  ScopedEnvVars env_;
  std::unique_ptr<testing::ChildProcess> window_;
};

TEST_F(MutterPasteIt, TheXSelectionReachesWaylandWindowsAndOutlivesItsOwner) {
  const fs::path file = root() / "native.txt";
  window_ = std::make_unique<testing::ChildProcess>(testing::built_program("parlix_paste_probe"),
                                                    std::vector<std::string>{"parlix-probe-gnome", file.string()});
  ASSERT_EQ(window_->read_line(kStartWait), "shown") << "the Wayland window did not show";

  auto clipboard = make_x11_selection_clipboard();
  const std::string text = "d\u00e9j\u00e0 pasted on GNOME";
  ASSERT_TRUE(clipboard->set_text(text, Selection::clipboard));
  // The window may take the focus a moment after it shows: the paste is repeated until the
  // text arrives, and a second one must not be needed once it has.
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (testing::read_file(file).find(text) != std::string::npos) return true;
        rig_->press({kKeyControlL, kKeyV});
        return testing::eventually([&] { return testing::read_file(file).find(text) != std::string::npos; }, 2s);
      },
      kPasteWait))
      << "the Wayland window has: " << testing::read_file(file);
  const std::string once = testing::read_file(file);

  // mutter keeps the text once the X client that owned it is gone.
  clipboard.reset();
  ASSERT_TRUE(rig_->press({kKeyControlL, kKeyV}));
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(file) == once + text; }, kPasteWait))
      << "the Wayland window has: " << testing::read_file(file);
}

}  // namespace
}  // namespace parlix::platform

// Push-to-talk through the application's own setup step on the real desktop: Xvfb with XTest
// key presses (xdotool), the private PulseAudio server with speech played into the virtual
// microphone, the secret service, and the speech-to-text service on a fake server. The text the
// fake returns must end up in the focused GTK entry; re-paste pastes it again; the language
// hotkey switches the dictation language. The same on Wayland: a headless sway with XWayland,
// its seat's keyboard held by the rigs' own virtual keyboard, the text pasted into a
// Wayland-native and an XWayland window.
#include <gtk/gtk.h>
#include <linux/input.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/gtk/glib_main_queue.h"
#include "app/setup/setup_step.h"
#include "base/task_pool.h"
#include "desktopless_surface.h"
#include "library/settings_file.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/linux/keys/input_device_keys.h"
#include "platform/linux/wayland/wayland_global_keys.h"
#include "platform/linux/wayland/wayland_paste_target.h"
#include "recording/lang_state.h"
#include "support/audio_probe.h"
#include "support/child_process.h"
#include "support/fake_http_server.h"
#include "support/fake_input_device.h"
#include "support/gtk_main_thread.h"
#include "support/pulse_env.h"
#include "support/read_file.h"
#include "support/scoped_hosts.h"
#include "support/shell_command.h"
#include "support/source_dir.h"
#include "support/sway_rig.h"
#include "support/temp_home.h"

namespace parlix::app::setup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSpoken = "hallo vanuit de test";

// The settings of a dictation through the fake speech server at `url`, in Dutch.
settings::Settings dictation_settings(const std::string& url, const fs::path& storage) {
  settings::Settings s;
  s.transcription_vendor = "custom";
  s.custom_transcription_url = url;
  s.language = "nl";
  s.translate_language = "en";
  s.auto_start_defaulted = true;
  s.storage_path = storage.string();
  return s;
}

// What the setup step runs on in these tests, beside the platform.
struct AppParts {
  EventEmitter emitter;
  gtk::GlibMainQueue main_thread;
  TaskPool pool{2};
  CommandDispatcher dispatcher{pool};
  DesktoplessSurface surface;
};

class PushToTalkIt : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    PARLIX_REQUIRE_SERVICE(testing::display_available(), "X display");
    PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
    PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");

    ASSERT_TRUE(gtk_.start()) << "GTK could not open the display";

    speech_ = root() / "speech.wav";
    ASSERT_TRUE(testing::speak_to_file("Dit is een korte dictaat test voor de microfoon.", speech_));

    server_.on("POST", "/audio/transcriptions", testing::Reply::json(fmt::format(R"({{"text":"{}"}})", kSpoken)));
    ASSERT_TRUE(settings::SettingsFile(config_dir(), std::make_shared<platform::fake::MemoryCredentialStore>())
                    .save_settings(dictation_settings(server_.base_url(), root() / "sessions")));
    parts_.emitter.listen("language-changed", [this](const Event& e) {
      std::lock_guard lock(mutex_);
      languages_.push_back(e.payload_json);
    });
  }

  void TearDown() override {
    running_.reset();
    if (window_)
      gtk_.run([this] {
        gtk_widget_destroy(window_);
        return 0;
      });
    gtk_.stop();
    TempHome::TearDown();
  }

  // A small window with an entry, holding the keyboard focus.
  void open_entry_window() {
    gtk_.run([this] {
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window_), "parlix-ptt-target");
      entry_ = gtk_entry_new();
      gtk_container_add(GTK_CONTAINER(window_), entry_);
      gtk_widget_show_all(window_);
      gtk_window_present(GTK_WINDOW(window_));
      return 0;
    });
    ASSERT_EQ(std::system("xdotool search --sync --name parlix-ptt-target windowfocus --sync >/dev/null"), 0);
    ASSERT_TRUE(eventually([this] { return gtk_.run([this] { return gtk_widget_has_focus(entry_) != 0; }); }));
  }

  std::string entry_text() {
    return gtk_.run([this] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry_))); });
  }

  std::vector<std::string> languages() const {
    std::lock_guard lock(mutex_);
    return languages_;
  }

  testing::FakeHttpServer server_;
  testing::ScopedHosts hosts_{server_.base_url()};
  AppParts parts_;
  std::unique_ptr<RunningApp> running_;
  testing::GtkMainThread gtk_;
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
  fs::path speech_;
  mutable std::mutex mutex_;
  std::vector<std::string> languages_;
};

TEST_F(PushToTalkIt, DictationIsPastedAtTheCursorThenRepastedAndTheLanguageToggles) {
  running_ = run_setup({
      .platform = platform::make_linux_platform(),
      .config_dir = config_dir(),
      .run_folders = root() / "runs",
      .emitter = parts_.emitter,
      .main_thread = parts_.main_thread,
      .dispatcher = parts_.dispatcher,
      .shell = parts_.surface,
  });
  open_entry_window();

  // Hold the push-to-talk chord (Super+Alt) while the speech plays into the microphone.
  ASSERT_EQ(std::system("xdotool keydown super keydown alt"), 0);
  auto playing = testing::play_into("mic_feed", speech_);
  playing.wait();
  ASSERT_EQ(std::system("xdotool keyup alt keyup super"), 0);

  ASSERT_TRUE(eventually([&] { return entry_text() == kSpoken; })) << entry_text();
  const auto requests = server_.requests_to("/audio/transcriptions");
  ASSERT_EQ(requests.size(), 1u);
  bool has_audio = false;
  for (const auto& part : requests[0].multipart())
    if (part.name == "file") has_audio = part.data.size() > 8000;  // more than a second of MP3
  EXPECT_TRUE(has_audio);
  EXPECT_EQ(running_->last_dictation().get(), kSpoken);

  // Re-paste (Super+Ctrl alone) pastes the same text again.
  ASSERT_EQ(std::system("xdotool keydown super keydown ctrl keyup ctrl keyup super"), 0);
  ASSERT_TRUE(eventually([&] { return entry_text() == std::string(kSpoken) + kSpoken; })) << entry_text();

  // The language hotkey (Super+Shift alone) switches from the setting's language to the other.
  ASSERT_EQ(lang_state::CURRENT_LANG().current(), "nl");
  ASSERT_EQ(std::system("xdotool keydown super keydown shift keyup shift keyup super"), 0);
  ASSERT_TRUE(eventually([&] { return !languages().empty(); }));
  EXPECT_EQ(languages(), std::vector<std::string>{"\"en\""});
  EXPECT_EQ(lang_state::CURRENT_LANG().current(), "en");
}

// Push-to-talk on a Wayland desktop. This machine's kernel offers no input devices, so the
// keyboard reader is given a folder of the test's own whose FIFO keyboard the test presses as
// the rig's virtual keyboard presses the seat's: the reader's code path is the real one from the
// device file on.
class PushToTalkOnSwayIt : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    PARLIX_REQUIRE_SERVICE(testing::installed("sway") && testing::installed("Xwayland") && testing::installed("xhost"),
                           "sway with XWayland (and xhost)");
    PARLIX_REQUIRE_SERVICE(testing::pulse_available(), "PulseAudio");
    PARLIX_REQUIRE_SERVICE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "session bus");
    rig_ = std::make_unique<testing::SwayRig>(root(), sway_options());
    ASSERT_TRUE(rig_->error().empty()) << rig_->error();
    rig_->enter(env_);
    env_.set("XDG_SESSION_TYPE", "wayland");
    env_.set("XDG_CURRENT_DESKTOP", "sway");
    env_.set("NO_AT_BRIDGE", "1");
    // The seat's keyboard, in a layout whose "v" is not where US layouts have it.
    keyboard_ = std::make_unique<testing::ChildProcess>(testing::built_program("parlix_rig_keyboard"),
                                                        std::vector<std::string>{"us", "dvorak"});
    ASSERT_EQ(keyboard_->read_line(), "ready") << "the rig's keyboard did not start";

    speech_ = root() / "speech.wav";
    ASSERT_TRUE(testing::speak_to_file("Dit is een korte dictaat test voor de microfoon.", speech_));
    server_.on("POST", "/audio/transcriptions", testing::Reply::json(fmt::format(R"({{"text":"{}"}})", kSpoken)));
    ASSERT_TRUE(settings::SettingsFile(config_dir(), std::make_shared<platform::fake::MemoryCredentialStore>())
                    .save_settings(dictation_settings(server_.base_url(), root() / "sessions")));
    fs::create_directories(root() / "input");
    query_->set("event0", {"Rig keyboard", testing::keyboard_bits()});
    device_ = std::make_unique<testing::FakeDevice>(root() / "input/event0");
  }

  // What sway is started with: nothing more by default.
  virtual testing::SwayOptions sway_options() { return {}; }

  void TearDown() override {
    running_.reset();
    windows_.clear();
    keyboard_.reset();
    rig_.reset();
    TempHome::TearDown();
  }

  // The session's own platform, but for the keyboard reader's folder and the paste's keys,
  // which go through the compositor whatever this machine's /dev/uinput allows.
  platform::Platform sway_platform() {
    platform::Platform p = platform::make_linux_platform();
    p.global_keys = platform::make_wayland_global_keys(
        platform::make_input_device_keys((root() / "input").string(), query_), nullptr);
    p.paste_target = platform::make_wayland_paste_target({.desktop = platform::Desktop::sway,
                                                          .x_display = true,
                                                          .sway_socket = rig_->sway_socket(),
                                                          .uinput = root() / "no-uinput",
                                                          .restore_token = {}});
    return p;
  }

  // A window writing its text to a file, on Wayland itself or through XWayland, focused.
  fs::path open_window(const std::string& name, const std::string& backend) {
    fs::path file = root() / (name + ".txt");
    windows_.push_back(std::make_unique<testing::ChildProcess>(testing::built_program("parlix_paste_probe"),
                                                               std::vector<std::string>{name, file.string()},
                                                               std::vector<std::string>{"GDK_BACKEND=" + backend}));
    EXPECT_EQ(windows_.back()->read_line(), "shown") << name << " did not show";
    EXPECT_TRUE(testing::eventually(name + " focused", [&] { return rig_->focused(name); }));
    return file;
  }

  // A key on the seat (the rig's keyboard) and the same on the device the reader reads.
  void key(const char* keysym, unsigned code, bool down) {
    ASSERT_TRUE(keyboard_->write_line(fmt::format("{} {}", down ? "down" : "up", keysym)));
    ASSERT_EQ(keyboard_->read_line(), "ok") << keysym;
    device_->key(code, down ? 1 : 0);
  }

  struct Chord {
    const char* keysym;
    unsigned code;
  };
  // Holds the two keys, pressed in the order given, while the speech plays, and releases them
  // in the order given.
  void dictate(const std::array<Chord, 2>& pressed, const std::array<Chord, 2>& released) {
    for (const auto& k : pressed) key(k.keysym, k.code, true);
    auto playing = testing::play_into("mic_feed", speech_);
    playing.wait();
    for (const auto& k : released) key(k.keysym, k.code, false);
  }

  std::unique_ptr<testing::SwayRig> rig_;
  testing::ScopedEnvVars env_;
  std::unique_ptr<testing::ChildProcess> keyboard_;
  std::vector<std::unique_ptr<testing::ChildProcess>> windows_;
  std::shared_ptr<testing::TableQuery> query_ = std::make_shared<testing::TableQuery>();
  std::unique_ptr<testing::FakeDevice> device_;
  testing::FakeHttpServer server_;
  testing::ScopedHosts hosts_{server_.base_url()};
  AppParts parts_;
  std::unique_ptr<RunningApp> running_;
  fs::path speech_;
};

TEST_F(PushToTalkOnSwayIt, HeldSuperAltPastesIntoAWaylandWindowThenAnXWaylandOne) {
  const Chord super{"Super_L", KEY_LEFTMETA}, alt{"Alt_L", KEY_LEFTALT};
  running_ = run_setup({
      .platform = sway_platform(),
      .config_dir = config_dir(),
      .run_folders = root() / "runs",
      .emitter = parts_.emitter,
      .main_thread = parts_.main_thread,
      .dispatcher = parts_.dispatcher,
      .shell = parts_.surface,
  });
  const fs::path native = open_window("parlix-ptt-native", "wayland");
  // Super first, Alt released first.
  dictate({super, alt}, {alt, super});
  ASSERT_TRUE(
      testing::eventually("the dictation in the Wayland window", [&] { return testing::read_file(native) == kSpoken; }))
      << "the Wayland window has: " << testing::read_file(native);

  const fs::path x = open_window("parlix-ptt-x", "x11");
  // Alt first, Super released first.
  dictate({alt, super}, {super, alt});
  ASSERT_TRUE(
      testing::eventually("the dictation in the XWayland window", [&] { return testing::read_file(x) == kSpoken; }))
      << "the XWayland window has: " << testing::read_file(x);
  EXPECT_EQ(testing::read_file(native), kSpoken) << "the second dictation went to the focused window alone";
  EXPECT_EQ(server_.requests_to("/audio/transcriptions").size(), 2u);
  EXPECT_EQ(running_->last_dictation().get(), kSpoken);
}

// A session bus that the test (root) and the rig's user may both use: Parlix runs as the
// test's user, the commands of sway's key bindings as sway's.
class SharedBus {
 public:
  explicit SharedBus(const fs::path& folder) {
    const fs::path config = folder / "shared-bus.conf", socket = folder / "shared-bus";
    std::ofstream(config) << fmt::format(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path={}</listen><auth>EXTERNAL</auth>\n"
        "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
        socket.string());
    daemon_ = std::make_unique<testing::ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address"});
    address_ = daemon_->read_line().value_or("");
    // Any user may connect; the socket has the test user's mode.
    if (!address_.empty()) fs::permissions(socket, fs::perms::all);
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<testing::ChildProcess> daemon_;
  std::string address_;
};

// The lines the settings view gives for sway, from the page's own code.
std::string page_sway_lines(std::string_view ptt, std::string_view toggle) {
  const std::string script = fmt::format(
      "import(\"{}\").then((m) => process.stdout.write("
      "m.desktopShortcutLines(\"sway\", {{ ptt: \"{}\", toggle: \"{}\" }}).lines.join(\"\\n\") + \"\\n\"))",
      (testing::source_dir() / "ui/src/lib/desktop_shortcuts.js").string(), ptt, toggle);
  int status = 0;
  std::string lines = testing::shell_command(fmt::format("node --input-type=module -e '{}'", script), status);
  return status == 0 ? lines : std::string();
}

// The shipped executable on sway, whose key bindings run the shortcut options as the settings
// view gives them: this machine has no keyboard for the reader, so the desktop's shortcut is
// the way push-to-talk works here.
class ShortcutsOnSwayIt : public PushToTalkOnSwayIt {
 protected:
  void SetUp() override {
    PARLIX_REQUIRE_SERVICE(testing::installed("node"), "node, for the settings view's lines");
    PushToTalkOnSwayIt::SetUp();
  }

  testing::SwayOptions sway_options() override {
    bus_ = std::make_unique<SharedBus>(root());
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    lines_ = page_sway_lines("Cmd+Option", "Alt+R");
    // And the dictation toggle, as a desktop whose shortcuts fire on a press only binds it.
    return {.config = lines_ + "bindsym --no-repeat Mod4+d exec parlix --toggle-dictation\n",
            .environment = {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                            "PATH=" + bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}};
  }

  // Parlix itself, on sway's Wayland display and the shared bus, its output in a file.
  void start_parlix() {
    ASSERT_FALSE(bus_->address().empty()) << "the shared bus did not start";
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "parlix";
    parlix_ = std::make_unique<testing::ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c",
                                 fmt::format("exec '{}' > '{}' 2>&1", exe.string(), (root() / "parlix.out").string())},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                 "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"});
    ASSERT_TRUE(testing::eventually(
        "Parlix's page answered, in its log",
        [&] { return log_text().find("[WINDOW] the page's first command is answered") != std::string::npos; }))
        << log_text() << testing::read_file(root() / "parlix.out");
  }
  std::string log_text() const { return testing::read_file(root() / "home/.local/state/Parlix/debug.log"); }
  bool logged(std::string_view line) const { return log_text().find(line) != std::string::npos; }
  std::size_t times_logged(std::string_view line) const {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  // Presses or releases the keys on the seat, in the order given ("down Super_L", "up Alt_L").
  void seat_keys(std::initializer_list<const char*> commands) {
    for (const char* command : commands) {
      ASSERT_TRUE(keyboard_->write_line(command));
      ASSERT_EQ(keyboard_->read_line(), "ok") << command;
    }
  }

  void TearDown() override {
    if (parlix_) {
      parlix_->send_signal(SIGTERM);
      EXPECT_EQ(parlix_->wait_exit(testing::kWaitBound), 0) << "Parlix ends on SIGTERM";
    }
    parlix_.reset();
    PushToTalkOnSwayIt::TearDown();
    bus_.reset();
  }

  std::unique_ptr<SharedBus> bus_;
  std::unique_ptr<testing::ChildProcess> parlix_;
  std::string lines_;
};

// Super+Alt held in either order starts a dictation and its release in either order ends it,
// through the lines the settings view gives; the dictation toggle starts one at a press and
// ends it at the next.
TEST_F(ShortcutsOnSwayIt, BothPressOrdersAndTheToggleDictateIntoTheFocusedWindow) {
  ASSERT_NE(lines_.find("Mod1+Super_L"), std::string::npos) << lines_;
  start_parlix();
  EXPECT_TRUE(logged("[HOTKEYS] \u26a0\ufe0f Keyboard watch failed")) << "this rig has no keyboard to read";
  const fs::path native = open_window("parlix-ptt-native", "wayland");
  struct Case {
    const char* what;
    std::vector<const char*> press, release;
  };
  const Case cases[] = {
      {"Super, then Alt; Alt let go first", {"down Super_L", "down Alt_L"}, {"up Alt_L", "up Super_L"}},
      {"Alt, then Super; Super let go first", {"down Alt_L", "down Super_L"}, {"up Super_L", "up Alt_L"}},
      {"the toggle, pressed twice",
       {"down Super_L", "down d", "up d", "up Super_L"},
       {"down Super_L", "down d", "up d", "up Super_L"}},
  };
  std::string pasted;
  std::size_t dictations = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++dictations;
    for (const char* command : c.press) seat_keys({command});
    ASSERT_TRUE(testing::eventually("the start in the log",
                                    [&] { return times_logged("[HOTKEYS] shortcut \u2192 PTT Start") == dictations; }))
        << log_text() << testing::read_file(rig_->runtime() / "sway.log");
    auto playing = testing::play_into("mic_feed", speech_);
    playing.wait();
    for (const char* command : c.release) seat_keys({command});
    EXPECT_TRUE(testing::eventually("the end in the log", [&] {
      return times_logged("[HOTKEYS] shortcut \u2192 PTT Stop") == dictations;
    })) << log_text();
    pasted += kSpoken;
    EXPECT_TRUE(testing::eventually("the dictation in the Wayland window",
                                    [&] { return testing::read_file(native) == pasted; }))
        << "the Wayland window has: " << testing::read_file(native) << "\n"
        << log_text();
  }
}

}  // namespace
}  // namespace parlix::app::setup

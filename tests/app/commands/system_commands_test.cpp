// Permissions, start at login, notify_system and restart_app through the dispatcher over the
// platform fakes, in a temporary home.
#include <glib.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands/system_commands.h"
#include "app/system/notify.h"
#include "base/log.h"
#include "command_fixture.h"
#include "platform/fake/fake_app_handle.h"
#include "platform/fake/fake_desktop_settings.h"
#include "platform/fake/fake_permission_probe.h"
#include "platform/fake/fake_process_control.h"

namespace parlix::app::commands {
namespace {

namespace fs = std::filesystem;
using platform::SettingsPane;

// Puts the system commands on a context whose platform parts are fakes. The restart action just
// counts, so restart_app can be run without ending the test process; it is in place before the
// commands are registered.
class SystemCommandsTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    context->restart = std::make_shared<restart::Restart>([this] { ++restarts; });
    register_system_commands(dispatcher, context);
  }

  // static_cast checks nothing at run time: these three accessors hold only while the context
  // carries the fakes. They look the object up on each call, so they follow a test that puts a
  // different fake into the context.
  platform::fake::FakePermissionProbe& probe() {
    return static_cast<platform::fake::FakePermissionProbe&>(*context->platform.permission_probe);
  }
  platform::fake::FakeDesktopSettings& settings() {
    return static_cast<platform::fake::FakeDesktopSettings&>(*context->platform.desktop_settings);
  }
  platform::fake::FakeProcessControl& process() {
    return static_cast<platform::fake::FakeProcessControl&>(*context->platform.process_control);
  }
  // The entry's place under the default configuration folder. It does not follow XDG_CONFIG_HOME,
  // which a later test uses to show that nothing was written here.
  fs::path entry() const { return config_dir() / "autostart/com.parlix.app.desktop"; }

  int restarts = 0;
};

// The three flags map one to one: keyboard to accessibility and the keyboard object, microphone to
// microphone, system_audio to screen_recording. The reply is compared as dumped text, so the
// members' order and spelling count too.
TEST_F(SystemCommandsTest, SnapshotMapsWhatTheDesktopOffers) {
  struct Case {
    bool keyboard, microphone, system_audio;
    const char* reply;
  };
  const Case cases[] = {
      {true, true, true,
       R"({"accessibility":"granted","microphone":"granted","screen_recording":"granted",)"
       R"("keyboard":{"session":"x11","desktop":"other","read":"x11","send":"x11","remedies":[]}})"},
      // Missing extensions or monitor are "not yet", never "refused"; a missing microphone is.
      {false, false, false,
       R"({"accessibility":"notdetermined","microphone":"denied","screen_recording":"notdetermined",)"
       R"("keyboard":{"session":"x11","desktop":"other","read":"none","send":"none","remedies":["x11_extensions"]}})"},
      {true, false, true,
       R"({"accessibility":"granted","microphone":"denied","screen_recording":"granted",)"
       R"("keyboard":{"session":"x11","desktop":"other","read":"x11","send":"x11","remedies":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    probe().set(c.keyboard, c.microphone, c.system_audio);
    // fix_all_permissions gives the same snapshot as the plain query; the check after the loop
    // shows that it opens no settings pane either.
    for (const char* command : {"get_permissions_status", "fix_all_permissions"}) {
      const auto reply = call(command);
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(json::dump(*reply), c.reply) << command;
    }
  }
  EXPECT_TRUE(settings().opened().empty()) << "fix_all_permissions requests nothing";
}

// Granted only where keys are both read and sent; each missing half names its remedies.
TEST_F(SystemCommandsTest, KeyboardIsGrantedOnlyWhereKeysAreReadAndSent) {
  using platform::Desktop;
  using platform::KeyRoute;
  using platform::SessionKind;
  struct Case {
    platform::DesktopSession session;
    KeyRoute reading, sending;
    const char* accessibility;
    std::vector<std::string> remedies;
  };
  const platform::DesktopSession sway{SessionKind::wayland, Desktop::sway};
  const platform::DesktopSession gnome{SessionKind::wayland, Desktop::gnome};
  const platform::DesktopSession kde{SessionKind::wayland, Desktop::kde};
  // Remedies for reading come before those for sending: GNOME with neither route lists input_group
  // and desktop_shortcut, then uinput_rule. The two portal cases have both routes and are still
  // not granted, because there the saved hotkey decides.
  const Case cases[] = {
      {{}, KeyRoute::x11, KeyRoute::x11, "granted", {}},
      {{}, KeyRoute::x11, KeyRoute::none, "notdetermined", {"x11_extensions"}},
      {sway, KeyRoute::input_devices, KeyRoute::virtual_keyboard, "granted", {}},
      {sway, KeyRoute::none, KeyRoute::virtual_keyboard, "notdetermined", {"input_group", "desktop_shortcut"}},
      {gnome, KeyRoute::input_devices, KeyRoute::none, "notdetermined", {"uinput_rule"}},
      {gnome, KeyRoute::none, KeyRoute::none, "notdetermined", {"input_group", "desktop_shortcut", "uinput_rule"}},
      {gnome, KeyRoute::input_devices, KeyRoute::remote_desktop_portal, "granted", {}},
      // The default push-to-talk, Super+Alt, is modifiers alone: the portal cannot bind it.
      {kde,
       KeyRoute::global_shortcuts_portal,
       KeyRoute::remote_desktop_portal,
       "notdetermined",
       {"hotkey_with_key", "input_group"}},
      {gnome,
       KeyRoute::global_shortcuts_portal,
       KeyRoute::remote_desktop_portal,
       "notdetermined",
       {"hotkey_with_key", "input_group"}},
      // The kernel's keyboards see modifiers on their own.
      {kde, KeyRoute::input_devices, KeyRoute::remote_desktop_portal, "granted", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} read={} send={}", platform::session_kind_code(c.session.kind),
                             platform::desktop_code(c.session.desktop), platform::key_route_code(c.reading),
                             platform::key_route_code(c.sending)));
    probe().set_keys(c.session, c.reading, c.sending);
    const auto reply = call("get_permissions_status");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["accessibility"], c.accessibility);
    const auto& keyboard = (*reply)["keyboard"];
    EXPECT_EQ(keyboard["session"], platform::session_kind_code(c.session.kind));
    EXPECT_EQ(keyboard["desktop"], platform::desktop_code(c.session.desktop));
    EXPECT_EQ(keyboard["read"], platform::key_route_code(c.reading));
    EXPECT_EQ(keyboard["send"], platform::key_route_code(c.sending));
    // Compared as a list, so the order of the remedies is checked along with their names.
    EXPECT_EQ(keyboard["remedies"].get<std::vector<std::string>>(), c.remedies);
  }
}

// Through the shortcut portal, push-to-talk counts once the saved hotkey has a key.
TEST_F(SystemCommandsTest, ThePortalGrantsTheKeyboardOnlyForAPushToTalkWithAKey) {
  // The routes are set once and stay the same for all four hotkeys, so any difference between the
  // answers comes from the saved settings.
  probe().set_keys({platform::SessionKind::wayland, platform::Desktop::kde},
                   platform::KeyRoute::global_shortcuts_portal, platform::KeyRoute::remote_desktop_portal);
  const auto file = context->settings_file();
  // Space and R are keys beside the modifiers; the other two hotkeys consist of modifiers alone.
  // Granted and refused cases alternate, so an answer remembered from the previous question would
  // fail.
  for (const auto& [hotkey, accessibility] : {std::pair{"Cmd+Option+Space", "granted"},
                                              {"Ctrl+Shift", "notdetermined"},
                                              {"Alt+R", "granted"},
                                              {"Cmd+Option", "notdetermined"}}) {
    SCOPED_TRACE(hotkey);
    // Loads the saved settings and changes one member, leaving the rest as they were; the command
    // has to pick up the new hotkey from the file.
    auto s = file.load_settings();
    ASSERT_TRUE(s);
    s->hotkey_push_to_talk = hotkey;
    ASSERT_TRUE(file.save_settings(*s));
    const auto reply = call("get_permissions_status");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["accessibility"], accessibility);
  }
}

// The settings and onboarding views ask every second and a half: the log gets a line when the
// states change, not one per question.
TEST_F(SystemCommandsTest, ThePermissionLineIsLoggedWhenTheStatesChange) {
  // Commands may log from a pool thread, so the sink takes this lock before adding a line.
  std::mutex m;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) {
    std::lock_guard lock(m);
    if (l.ends_with('\n')) l.remove_suffix(1);
    // Other log lines are dropped, since the exact comparison at the end would fail on anything
    // unrelated.
    if (l.starts_with("[PERMS]")) lines.emplace_back(l);
  });
  probe().set(true, true, true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call("get_permissions_status"));
  probe().set(true, false, true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call("get_permissions_status"));
  // The sink holds references to the local mutex and list, so it has to be removed before they go
  // out of scope.
  log::set_sink(nullptr);
  // Six questions give three lines. The first question logs the session line and the states, the
  // fourth logs the states again because the microphone changed. The session line is not repeated,
  // as the key routes stayed the same.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[PERMS] x11 session: keys read through x11, sent through x11",
                       "[PERMS] accessibility=Granted microphone=Granted screen_recording=Granted",
                       "[PERMS] accessibility=Granted microphone=Denied screen_recording=Granted",
                   }));
}

TEST_F(SystemCommandsTest, RequestsOpenTheSettingsWhereTheUserCanAct) {
  struct Case {
    const char* command;
    const char* name;
    bool present;  // the probed facility is there
    std::vector<SettingsPane> opened;
  };
  // Sound settings open just when the microphone or system audio is missing, while accessibility
  // opens the keyboard pane even with the facility present. Names are matched exactly:
  // "Microphone" and "camera" open nothing, yet still get a snapshot as the reply and no error.
  const std::vector<Case> cases = {
      {"request_permission", "microphone", true, {}},
      {"request_permission", "microphone", false, {SettingsPane::sound}},
      {"request_permission", "accessibility", true, {SettingsPane::keyboard}},
      {"request_permission", "screen_recording", true, {}},
      {"request_permission", "screen_recording", false, {SettingsPane::sound}},
      {"request_permission", "Microphone", false, {}},
      {"request_permission", "camera", false, {}},
      {"fix_permission", "camera", false, {}},
      {"fix_permission", "microphone", false, {SettingsPane::sound}},
      {"fix_permission", "accessibility", false, {SettingsPane::keyboard}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} present={}", c.command, c.name, c.present));
    // A new fake for each case, so opened() lists the panes of that case and not those of the
    // cases before.
    auto fresh = std::make_shared<platform::fake::FakeDesktopSettings>();
    context->platform.desktop_settings = fresh;
    // Registered after the swap, so these commands are set up on a context that already holds the
    // new fake.
    CommandDispatcher d(pool);
    register_system_commands(d, context);
    probe().set(c.present, c.present, c.present);
    std::promise<CommandResult> answer;
    d.invoke(CommandArgs(c.command, {{"name", c.name}}), [&](CommandResult r) { answer.set_value(std::move(r)); });
    // The answer arrives through a callback. get() waits for it, which keeps the promise and the
    // dispatcher in scope until the command has replied.
    const auto reply = answer.get_future().get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["microphone"], c.present ? "granted" : "denied") << "the reply is a fresh snapshot";
    EXPECT_EQ(fresh->opened(), c.opened);
  }
}

TEST_F(SystemCommandsTest, SaysWhatToDoWhenNoSettingsApplicationIsInstalled) {
  settings().set_installed(false);
  // Keyboard works while the microphone is missing, so the same missing settings application is an
  // error for one request and of no concern to the other.
  probe().set(true, false, false);
  const auto microphone = call("request_permission", {{"name", "microphone"}});
  ASSERT_FALSE(microphone);
  EXPECT_TRUE(microphone.error().starts_with("Cannot open the sound settings: no settings application is installed"))
      << microphone.error();
  // Keyboard control works already: nothing for the user to do, so no error.
  EXPECT_TRUE(call("request_permission", {{"name", "accessibility"}}));
  probe().set(false, false, false);
  const auto keyboard = call("request_permission", {{"name", "accessibility"}});
  ASSERT_FALSE(keyboard);
  // For the keyboard the message names what the session lacks, as there is no settings window in
  // which the user could find out.
  EXPECT_NE(keyboard.error().find("X11 session with the XTest and XInput 2 extensions"), std::string::npos);
}

TEST_F(SystemCommandsTest, AutoStartWritesAndRemovesTheAutostartEntry) {
  // Holds characters with a meaning in an Exec line or a key file: spaces, both kinds of quoting
  // marks, a dollar sign, a backslash and a percent sign. Left unescaped, they would split the
  // path, be expanded or be taken for a field code.
  const std::string exe = R"(/opt/my apps/R&D <new>/"q" `x` $HOME \b 100%/parlix)";
  process().set_executable(fs::path(exe));
  EXPECT_EQ(call("get_auto_start").value(), false);
  EXPECT_EQ(call("set_auto_start", {{"enabled", false}}).value(), nullptr) << "off while off";
  // Done twice, because switching on what is already on has to succeed as well.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("set_auto_start", {{"enabled", true}}).value(), nullptr);
  EXPECT_EQ(call("get_auto_start").value(), true);

  // What a desktop's autostart reads back: a GLib key file, then the Exec line's quoting.
  const std::string text = read_file(entry());
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Parlix\n")) << text;
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
  // Undoes the first of two layers, the key file's own backslash escapes. The quoting of the Exec
  // line is still in the result and is taken off below.
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  ASSERT_NE(exec, nullptr);
  // The field-code rule: "%%" stands for one "%".
  std::string command(exec);
  // Erases one "%" of each pair and goes on searching after the one that stays, so a kept "%" is
  // not paired again: "100%%/parlix" becomes "100%/parlix", and "%%%%" would become "%%".
  for (auto at = command.find("%%"); at != std::string::npos; at = command.find("%%", at + 1)) command.erase(at, 1);
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) << exec;
  // A single argument shows that the spaces in the path did not split it; the next check compares
  // it with the original path character by character.
  ASSERT_EQ(argc, 1);
  EXPECT_EQ(argv[0], exe);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(file);

  EXPECT_EQ(call("set_auto_start", {{"enabled", false}}).value(), nullptr);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(call("get_auto_start").value(), false);

  write_file("home/.config/autostart/com.parlix.app.desktop", "whatever");
  EXPECT_EQ(call("get_auto_start").value(), true) << "any content counts";
}

TEST_F(SystemCommandsTest, AutoStartHonoursXdgConfigHomeAndReportsFailures) {
  // The commands were registered before the variable is set, so the folder has to be worked out
  // when a command runs and not at registration.
  const fs::path elsewhere = root() / "elsewhere";
  ::setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
  ASSERT_TRUE(call("set_auto_start", {{"enabled", true}}));
  EXPECT_TRUE(fs::exists(elsewhere / "autostart/com.parlix.app.desktop"));
  EXPECT_FALSE(fs::exists(entry()));

  // A plain file with the folder's name makes creating the folder fail, whatever rights the test
  // runs with.
  write_file("blocked/autostart", "a file where the folder should be");
  ::setenv("XDG_CONFIG_HOME", (root() / "blocked").c_str(), 1);
  const auto blocked = call("set_auto_start", {{"enabled", true}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Create autostart folder: ")) << blocked.error();

  // XDG_CONFIG_HOME still points at the blocked folder, so getting this error instead of the
  // folder's shows that the executable path is resolved first. A path with a line break gets the
  // same answer as no path at all.
  process().set_executable(std::nullopt);
  EXPECT_EQ(call("set_auto_start", {{"enabled", true}}).error(), "Cannot resolve executable path");
  process().set_executable(fs::path("/opt/line\nbreak/parlix"));
  EXPECT_EQ(call("set_auto_start", {{"enabled", true}}).error(), "Cannot resolve executable path");
  // The string "true" is not converted to a boolean, and this is refused before the executable or
  // the folder is looked at.
  EXPECT_EQ(call("set_auto_start", {{"enabled", "true"}}).error(),
            "invalid args `enabled` for command `set_auto_start`: invalid type: string \"true\", expected a boolean");
}

TEST_F(SystemCommandsTest, NotifySystemShowsThroughTheAppsHandleAndRestartEndsTheRun) {
  EXPECT_EQ(call("notify_system", {{"title", "Parlix"}, {"body", "Language switched"}}).value(), nullptr);
  ASSERT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(app.notifications().back().title, "Parlix");
  EXPECT_EQ(app.notifications().back().body, "Language switched");
  // The body is required; a title alone is refused.
  EXPECT_FALSE(call("notify_system", {{"title", "x"}}));

  EXPECT_EQ(call("restart_app").value(), nullptr);
  EXPECT_EQ(restarts, 1);
  // Without a restart action the command stays registered and replies with an error. It is tried
  // on a second dispatcher, registered after the action was taken out of the context.
  context->restart = nullptr;
  CommandDispatcher bare(pool);
  register_system_commands(bare, context);
  std::promise<CommandResult> answer;
  bare.invoke(CommandArgs("restart_app", json::Json::object()),
              [&](CommandResult r) { answer.set_value(std::move(r)); });
  EXPECT_EQ(answer.get_future().get().error(), "Restart is not available here");
}

TEST(Notify, IsDroppedWithALogLineBeforeSetupStoredTheHandle) {
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  // Showing a notification without a handle must not crash. The expected line contains the title
  // but not the body, since the body may hold dictated text that does not belong in a log.
  notify::show(nullptr, "Recording saved", "secret dictated words");
  log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[notify] show() before init(); dropped: Recording saved");
}

}  // namespace
}  // namespace parlix::app::commands
